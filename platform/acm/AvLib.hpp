#pragma once

// libavcodec, libavformat and libavutil, loaded on first use. The -dev headers
// give the types and constants only: nothing links against these libraries,
// so a program that never opens a compressed stream never maps them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <memory>

namespace acm {

// The entry points this layer calls, bound by dlsym.
struct AvApi {
    // libavutil
    AVFrame* (*frame_alloc)();
    void (*frame_free)(AVFrame**);
    void (*frame_unref)(AVFrame*);
    int (*frame_get_buffer)(AVFrame*, int);
    int (*frame_make_writable)(AVFrame*);
    void (*channel_layout_default)(AVChannelLayout*, int);
    void* (*mallocz)(size_t);
    int (*opt_set_int)(void*, const char*, int64_t, int);
    void (*log_set_level)(int);
    // libavcodec
    const AVCodec* (*find_decoder)(AVCodecID);
    const AVCodec* (*find_encoder)(AVCodecID);
    AVCodecContext* (*alloc_context3)(const AVCodec*);
    void (*free_context)(AVCodecContext**);
    int (*open2)(AVCodecContext*, const AVCodec*, AVDictionary**);
    int (*send_packet)(AVCodecContext*, const AVPacket*);
    int (*receive_frame)(AVCodecContext*, AVFrame*);
    int (*send_frame)(AVCodecContext*, const AVFrame*);
    int (*receive_packet)(AVCodecContext*, AVPacket*);
    void (*flush_buffers)(AVCodecContext*);
    AVPacket* (*packet_alloc)();
    void (*packet_free)(AVPacket**);
    void (*packet_unref)(AVPacket*);
    int (*get_audio_frame_duration)(AVCodecContext*, int);
    int (*get_bits_per_sample)(AVCodecID);
    AVCodecParserContext* (*parser_init)(int);
    int (*parser_parse2)(AVCodecParserContext*, AVCodecContext*, uint8_t**, int*, const uint8_t*, int, int64_t,
                         int64_t, int64_t);
    void (*parser_close)(AVCodecParserContext*);
    // libavformat
    const AVCodecTag* (*get_riff_audio_tags)();
    AVCodecID (*codec_get_id)(const AVCodecTag* const*, unsigned);
};

// The bound entry points, loading the libraries on the first call (under a
// lock; later calls take no lock). nullptr when a library or an entry point is
// missing; the load is tried again at the next call.
const AvApi* Av();

// The codec that libavformat's RIFF table gives for a WAVE format tag;
// AV_CODEC_ID_NONE when the table has none.
AVCodecID CodecForWaveTag(const AvApi& av, unsigned tag);

// Small owners of the libav objects.
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const;
};
struct FrameDeleter {
    void operator()(AVFrame* f) const;
};
struct PacketDeleter {
    void operator()(AVPacket* p) const;
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserDeleter>;

}  // namespace acm
