#pragma once

#include "platform/core/Exception.hpp"
#include "platform/waveout/WaveFormat.hpp"
#include "service/audio/StageSource.hpp"

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

// A stream that cannot be played: not FLAC, or a format the player does not take.
class EFlacStream : public Exception {
public:
    using Exception::Exception;
};

// Turns a FLAC stream into 16-bit little-endian interleaved PCM through libFLAC.
// The constructor reads the metadata up to the audio (STREAMINFO gives the
// format; every other block is skipped unread); Read then decodes one frame at a
// time as its consumer asks and keeps what a read did not take for the next.
// 16-bit sources pass unchanged, 8 to 15 bits are widened by a left shift, 17 to
// 24 bits are reduced to 16 with triangular dither from the stream's own
// generator. The stream ends where the source ends (a read returning 0) or at
// STREAMINFO's sample count, when it gives one; damaged input decodes as
// libFLAC recovers (a frame with a bad checksum plays as silence, the next
// frame is searched for), and 4 MiB of source without a frame end it. A
// further stream header in the body changes nothing: its frames play when
// they have the first stream's channels, within its sample count.
//
// Used by one thread at a time.
class TFlacDecodeStream : public TStream {
public:
    static constexpr int32_t MaxChannels = 2;
    static constexpr uint32_t MinSourceBits = 8;
    static constexpr uint32_t MaxSourceBits = 24;

    // Reads the metadata of the source's FLAC stream. sourceSize is the
    // source's length in bytes, or 0 or less when unknown; seekable says the
    // source can be repositioned. Raises EFlacStream when the stream does not
    // start with FLAC metadata and a STREAMINFO block, has more than two
    // channels or a bit depth outside 8..24, or the decoder cannot start.
    TFlacDecodeStream(TStream* source, int64_t sourceSize, bool seekable, bool ownsSource);
    ~TFlacDecodeStream() override;

    using TStream::Seek;
    // Decoded PCM in whole sample frames: count is rounded down to a multiple
    // of the block align. Less than that comes back only at the end; 0 once
    // everything was delivered. A failure of the source raised while decoding
    // is raised here, and the stream ends with it.
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void*, int32_t) override { return 0; }
    // Total PCM bytes from STREAMINFO's sample count; 0 when it is unknown.
    int64_t GetSize() override { return totalSamples_ * pcmFormat_.nBlockAlign; }
    // Position in PCM bytes. A seekable stream moves to the sample frame at or
    // before the target (clamped to the size when it is known); a forward-only
    // one never moves and answers as the MP3 stage does.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Any thread: passed on to the source.
    void Abort() override { source_.Abort(); }

    // The PCM that Read delivers.
    const WAVEFORMATEX& PcmFormat() const { return pcmFormat_; }
    // Bits per sample of the FLAC stream.
    uint32_t SourceBits() const { return sourceBits_; }
    // Samples per channel from STREAMINFO; 0 when unknown (a live stream).
    uint64_t TotalSamples() const { return static_cast<uint64_t>(totalSamples_); }

private:
    // Owns the libFLAC decoder handle.
    struct TDecoderDeleter {
        void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
    };
    using TDecoderHandle = std::unique_ptr<FLAC__StreamDecoder, TDecoderDeleter>;

    static FLAC__StreamDecoderReadStatus ReadCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                      void* self);
    static FLAC__StreamDecoderSeekStatus SeekCallback(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self);
    static FLAC__StreamDecoderTellStatus TellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self);
    static FLAC__StreamDecoderLengthStatus LengthCallback(const FLAC__StreamDecoder*, FLAC__uint64* length, void* self);
    static FLAC__bool EofCallback(const FLAC__StreamDecoder*, void* self);
    static FLAC__StreamDecoderWriteStatus WriteCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                        const FLAC__int32* const buffer[], void* self);
    static void MetadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* self);
    static void ErrorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self);

    void ReadMetadata();
    void TakeFrame(const FLAC__Frame& frame, const FLAC__int32* const buffer[]);
    void DecodeStep();
    void MoveTo(int64_t sample);
    int64_t CurrentPosition() const { return deliveredSamples_ * pcmFormat_.nBlockAlign; }
    int32_t Waiting() const { return pcmFill_ - pcmPos_; }

    TStageSource source_;
    int64_t sourceSize_;
    bool seekable_;
    TDecoderHandle decoder_;
    alignas(4) WAVEFORMATEX pcmFormat_{};
    uint32_t sourceBits_ = 0;
    uint32_t maxBlockSize_ = 0;
    int64_t totalSamples_ = 0;
    bool haveStreamInfo_ = false;
    bool readingMetadata_ = false;
    bool metadataError_ = false;
    bool seeking_ = false;

    // Converted PCM of the last frame: pcmFill_ bytes, pcmPos_ of them delivered.
    std::vector<int16_t> pcm_;
    int32_t pcmFill_ = 0;
    int32_t pcmPos_ = 0;
    int64_t decodedSamples_ = 0;    // sample frames converted so far (from the last seek target)
    int64_t deliveredSamples_ = 0;  // sample frames handed to Read's callers
    bool sourceEnded_ = false;      // the source returned 0
    int64_t sourceRead_ = 0;        // bytes taken from the source
    int64_t frameSourcePos_ = 0;    // sourceRead_ when the last frame came out
    int32_t idleSteps_ = 0;         // decoding steps in a row without PCM or source bytes
    bool ended_ = false;            // nothing more will be decoded
    uint32_t dither_ = 0x9E3779B9u;
    std::exception_ptr failure_;
};
