// Decoding cost of an MP3 file, three ways, for counting under callgrind
// (bench/pipeline_callgrind.sh):
//   A  a plain libmpg123 feed-and-decode loop over 4096-byte chunks that maps
//      every sample through a 65536-entry table;
//   B  TFRMP3DecodeStream, then TPcmVolumeSeekStream at a steady -6 dB;
//   C  the same while fades run over the whole file.
// and of a 16-bit FLAC file, two ways:
//   FA a plain libFLAC decode loop over the file in memory whose write
//      callback maps every sample through the same table into interleaved PCM;
//   FB TFlacDecodeStream over a TMemoryStream, then TPcmVolumeSeekStream at a
//      steady -6 dB.
// The work to be counted runs inside zp_bench_run (callgrind's
// --toggle-collect); loading the file and opening the decoders stay outside.
//
//   pipeline_bench make SECONDS KBPS FILE.mp3   writes a stereo 44.1 kHz test file
//   pipeline_bench A|B|C FILE.mp3               decodes it, prints the PCM bytes
//   pipeline_bench FA|FB FILE.flac              the same for a FLAC file

#include "service/audio/FRMP3DecodeStream.hpp"
#include "service/audio/FlacDecodeStream.hpp"
#include "service/audio/GainTable.hpp"
#include "service/audio/PcmVolumeSeekStream.hpp"
#include "tests/mp3dec/Mp3Fixtures.hpp"

#include <FLAC/stream_decoder.h>
#include <mpg123.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A stream over bytes in memory that cannot seek, as a network body.
class TBodyStream : public TStream {
public:
    explicit TBodyStream(const Bytes& data) : data_(data) {}
    using TStream::Seek;
    int32_t Read(void* buffer, int32_t count) override
    {
        const auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(count), data_.size() - pos_));
        std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return n;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        return offset == 0 && origin == TSeekOrigin::soEnd ? static_cast<int64_t>(data_.size()) : 0;
    }

private:
    const Bytes& data_;
    size_t pos_ = 0;
};

struct TRunA {
    const Bytes* File;
    mpg123_handle* Handle;
    const TGainTable* Table;
    std::vector<int16_t>* Out;
};

// The plain libFLAC loop: the file is read from memory, every frame is mapped
// through the table into interleaved samples.
struct TRunFA {
    const Bytes* File;
    size_t Pos;
    const TGainTable* Table;
    std::vector<int16_t>* Out;
    uint64_t Total;
    FLAC__StreamDecoder* Decoder;
    uint32_t Bits;  // from STREAMINFO
};

FLAC__StreamDecoderReadStatus FaRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data)
{
    auto& r = *static_cast<TRunFA*>(data);
    const size_t n = std::min(*bytes, r.File->size() - r.Pos);
    std::memcpy(buffer, r.File->data() + r.Pos, n);
    r.Pos += n;
    *bytes = n;
    return n > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderWriteStatus FaWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* data)
{
    auto& r = *static_cast<TRunFA*>(data);
    const uint32_t n = frame->header.blocksize;
    const uint32_t channels = frame->header.channels;
    if (r.Out->size() < static_cast<size_t>(n) * channels)
        r.Out->resize(static_cast<size_t>(n) * channels);
    int16_t* out = r.Out->data();
    const TGainTable& table = *r.Table;
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            out[i * channels + c] = table[static_cast<size_t>(buffer[c][i] + 32768)];
    r.Total += static_cast<uint64_t>(n) * channels * 2;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FaMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data)
{
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
        static_cast<TRunFA*>(data)->Bits = metadata->data.stream_info.bits_per_sample;
}

void FaError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

uint64_t RunFA(TRunFA& r)
{
    while (FLAC__stream_decoder_get_state(r.Decoder) != FLAC__STREAM_DECODER_END_OF_STREAM) {
        if (!FLAC__stream_decoder_process_single(r.Decoder))
            break;
    }
    return r.Total;
}

struct TRunStream {
    TPcmVolumeSeekStream* Stage;
    Bytes* Out;
};

uint64_t RunA(const TRunA& r)
{
    uint64_t total = 0;
    const Bytes& file = *r.File;
    int16_t* out = r.Out->data();
    for (size_t pos = 0; pos < file.size(); pos += 4096) {
        mpg123_feed(r.Handle, file.data() + pos, std::min<size_t>(4096, file.size() - pos));
        for (;;) {
            off_t num = 0;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            const int rc = mpg123_decode_frame(r.Handle, &num, &audio, &bytes);
            if (rc == MPG123_NEED_MORE)
                break;
            if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT)
                return total;
            const size_t samples = bytes / 2;
            for (size_t i = 0; i < samples; ++i) {
                int16_t s;
                std::memcpy(&s, audio + 2 * i, 2);
                out[i] = (*r.Table)[static_cast<size_t>(s + 32768)];
            }
            total += bytes;
        }
    }
    return total;
}

uint64_t RunStream(const TRunStream& r)
{
    uint64_t total = 0;
    const int32_t chunk = static_cast<int32_t>(r.Out->size());
    for (int32_t n; (n = r.Stage->Read(r.Out->data(), chunk)) > 0;)
        total += static_cast<uint64_t>(n);
    return total;
}

}  // namespace

// The counted part. Not inlined, so that callgrind can toggle on its name.
extern "C" __attribute__((noinline)) uint64_t zp_bench_run(char mode, void* run)
{
    if (mode == 'A')
        return RunA(*static_cast<const TRunA*>(run));
    if (mode == 'F')
        return RunFA(*static_cast<TRunFA*>(run));
    return RunStream(*static_cast<const TRunStream*>(run));
}

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) {
        const std::filesystem::path out = std::filesystem::absolute(argv[4]);
        mp3fixtures::TEncoding e{44100, 2, std::atoi(argv[2]) * 1000, std::string("-b ") + argv[3], false};
        const std::string made = mp3fixtures::EncodeMp3(e, out.parent_path().string(), out.filename().string());
        std::printf("%s\n", made.c_str());
        return 0;
    }
    if ((mode != "A" && mode != "B" && mode != "C" && mode != "FA" && mode != "FB") || argc != 3) {
        std::fprintf(stderr, "usage: %s make SECONDS KBPS FILE.mp3 | %s A|B|C FILE.mp3 | %s FA|FB FILE.flac\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    const Bytes file = mp3fixtures::ReadBytes(argv[2]);
    uint64_t bytes = 0;
    if (mode == "FA") {
        TGainTable table;
        BuildGainTable(-6.0, table);
        std::vector<int16_t> out(4096 * 2);
        FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
        TRunFA run{&file, 0, &table, &out, 0, decoder, 0};
        FLAC__stream_decoder_init_stream(decoder, FaRead, nullptr, nullptr, nullptr, nullptr, FaWrite, FaMetadata,
                                         FaError, &run);
        FLAC__stream_decoder_process_until_end_of_metadata(decoder);
        if (run.Bits != 16) {
            // The table takes 16-bit samples only.
            std::fprintf(stderr, "%s: FA needs a 16-bit FLAC file\n", argv[2]);
            FLAC__stream_decoder_delete(decoder);
            return 2;
        }
        bytes = zp_bench_run('F', &run);
        FLAC__stream_decoder_delete(decoder);
    } else if (mode == "FB") {
        auto* source = new TMemoryStream(file);
        TFlacDecodeStream flac(source, source->Size(), true, true);
        TPcmVolumeSeekStream stage(&flac, false, false, flac.PcmFormat());
        stage.SetVolumeDb(-6.0);
        Bytes out(static_cast<size_t>(stage.BlockSize()));
        TRunStream run{&stage, &out};
        bytes = zp_bench_run('G', &run);
    } else if (mode == "A") {
        mpg123_init();
        int err = 0;
        mpg123_handle* h = mpg123_new(nullptr, &err);
        mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        mpg123_format_none(h);
        mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
        mpg123_open_feed(h);
        TGainTable table;
        BuildGainTable(-6.0, table);
        std::vector<int16_t> out(1152 * 2 * 4);
        TRunA run{&file, h, &table, &out};
        bytes = zp_bench_run('A', &run);
        mpg123_delete(h);
    } else {
        TBodyStream body(file);
        TFRMP3DecodeStream mp3(&body, body.Size(), false, false);
        TPcmVolumeSeekStream stage(&mp3, false, false, mp3.PcmFormat());
        if (mode == "B") {
            stage.SetVolumeDb(-6.0);
        } else {
            // Fades of the default length and depth, back to back: 3 s between
            // 0 and -24 dB, so that every block moves the level by 0.8 dB.
            for (uint32_t k = 0; k < 40; ++k)
                stage.AddFade(3000 * k, 3000, k % 2 ? 0.0 : -24.0);
        }
        Bytes out(static_cast<size_t>(stage.BlockSize()));
        TRunStream run{&stage, &out};
        bytes = zp_bench_run(mode[0], &run);
    }
    std::printf("%llu\n", static_cast<unsigned long long>(bytes));
    return 0;
}
