/*
 * Loads libavutil, libavcodec and libavformat at run time with dlopen, binds the entry points this
 * layer calls into one AvApi table, and hands that table out through Av(). LoadInto keeps each
 * library in a handle that drops it on scope exit unless released, so a failed open or bind gives
 * up all three handles. Av() publishes only a complete table, behind an atomic flag and a mutex,
 * so concurrent first callers load once and later callers take no lock. The deleters reach the
 * libav free functions through Av() as well.
 */
#include "platform/acm/AvLib.hpp"

#include <atomic>
#include <dlfcn.h>
#include <mutex>

namespace acm {

namespace {

// A dlopen handle, closed unless released.
struct LibraryHandle {
    void* Handle = nullptr;
    // RTLD_NOW resolves every symbol at open, so an incompatible library fails here and not at a
    // later call; RTLD_LOCAL keeps its symbols out of the global lookup of libraries opened later.
    explicit LibraryHandle(const char* name) : Handle(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
    ~LibraryHandle()
    {
        if (Handle)
            ::dlclose(Handle);
    }
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;
    // Gives up ownership: Handle becomes null, so the destructor no longer closes it.
    void* Release()
    {
        void* h = Handle;
        Handle = nullptr;
        return h;
    }
};

template <typename T>
bool Bind(void* handle, const char* name, T& entry)
{
    // A missing symbol leaves the entry null and returns false.
    entry = reinterpret_cast<T>(::dlsym(handle, name));
    return entry != nullptr;
}

bool LoadInto(AvApi& a)
{
    // Each soname names one major version, so a system with other majors fails here and Av()
    // returns nullptr.
    LibraryHandle util("libavutil.so.57");
    LibraryHandle codec("libavcodec.so.59");
    LibraryHandle format("libavformat.so.59");
    if (!util.Handle || !codec.Handle || !format.Handle)
        return false;
    void* u = util.Handle;
    void* c = codec.Handle;
    void* f = format.Handle;
    // && stops at the first missing symbol and leaves later entries unbound; the table is then
    // discarded, so a partial table never escapes.
    const bool all =
        Bind(u, "av_frame_alloc", a.frame_alloc) && Bind(u, "av_frame_free", a.frame_free) &&
        Bind(u, "av_frame_unref", a.frame_unref) && Bind(u, "av_frame_get_buffer", a.frame_get_buffer) &&
        Bind(u, "av_frame_make_writable", a.frame_make_writable) &&
        Bind(u, "av_channel_layout_default", a.channel_layout_default) && Bind(u, "av_mallocz", a.mallocz) &&
        Bind(u, "av_opt_set_int", a.opt_set_int) && Bind(u, "av_log_set_level", a.log_set_level) &&
        Bind(c, "avcodec_find_decoder", a.find_decoder) && Bind(c, "avcodec_find_encoder", a.find_encoder) &&
        Bind(c, "avcodec_alloc_context3", a.alloc_context3) && Bind(c, "avcodec_free_context", a.free_context) &&
        Bind(c, "avcodec_open2", a.open2) && Bind(c, "avcodec_send_packet", a.send_packet) &&
        Bind(c, "avcodec_receive_frame", a.receive_frame) && Bind(c, "avcodec_send_frame", a.send_frame) &&
        Bind(c, "avcodec_receive_packet", a.receive_packet) && Bind(c, "avcodec_flush_buffers", a.flush_buffers) &&
        Bind(c, "av_packet_alloc", a.packet_alloc) && Bind(c, "av_packet_free", a.packet_free) &&
        Bind(c, "av_packet_unref", a.packet_unref) &&
        Bind(c, "av_get_audio_frame_duration", a.get_audio_frame_duration) &&
        Bind(c, "av_get_bits_per_sample", a.get_bits_per_sample) && Bind(c, "av_parser_init", a.parser_init) &&
        Bind(c, "av_parser_parse2", a.parser_parse2) && Bind(c, "av_parser_close", a.parser_close) &&
        Bind(f, "avformat_get_riff_audio_tags", a.get_riff_audio_tags) &&
        Bind(f, "av_codec_get_id", a.codec_get_id);
    // Returning here runs the handle destructors, closing all three libraries.
    if (!all)
        return false;
    // A stream of damaged data must not fill the service's standard error.
    a.log_set_level(AV_LOG_QUIET);
    // The libraries stay loaded for the life of the process: codec contexts
    // may live in static objects that outlast any unload point.
    util.Release();
    codec.Release();
    format.Release();
    return true;
}

struct LoadState {
    std::mutex Lock;
    std::atomic<bool> Loaded{false};
    AvApi Api{};
};

LoadState& State()
{
    static LoadState s;
    return s;
}

}  // namespace

const AvApi* Av()
{
    LoadState& s = State();
    // Fast path: the acquire pairs with the release store below, so a thread that sees true also
    // sees the Api copied before it.
    if (s.Loaded.load(std::memory_order_acquire))
        return &s.Api;
    std::lock_guard<std::mutex> lock(s.Lock);
    // A second check under the lock catches a thread that finished the load while this one waited.
    if (s.Loaded.load(std::memory_order_relaxed))
        return &s.Api;
    // Loading into a local leaves s.Api untouched on failure, and Loaded stays false, so the next
    // call tries again.
    AvApi api{};
    if (!LoadInto(api))
        return nullptr;
    s.Api = api;
    s.Loaded.store(true, std::memory_order_release);
    return &s.Api;
}

AVCodecID CodecForWaveTag(const AvApi& av, unsigned tag)
{
    // codec_get_id searches a null-terminated list of tag tables; here the list holds only the
    // RIFF audio table.
    const AVCodecTag* tables[] = {av.get_riff_audio_tags(), nullptr};
    return av.codec_get_id(tables, tag);
}

void CodecContextDeleter::operator()(AVCodecContext* c) const
{
    // After one successful load Av() returns the table on every call, so an object allocated
    // through it reaches free_context here.
    if (const AvApi* av = Av())
        av->free_context(&c);
}

void FrameDeleter::operator()(AVFrame* f) const
{
    if (const AvApi* av = Av())
        av->frame_free(&f);
}

void PacketDeleter::operator()(AVPacket* p) const
{
    if (const AvApi* av = Av())
        av->packet_free(&p);
}

void ParserDeleter::operator()(AVCodecParserContext* p) const
{
    if (const AvApi* av = Av())
        av->parser_close(p);
}

}  // namespace acm
