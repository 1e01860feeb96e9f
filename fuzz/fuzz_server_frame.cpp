// One frame from the music server, as the connection thread hands it over
// (opcode and payload, at most the frame buffer's bytes), decoded and taken on
// to what the player control derives from it: the track's format and HTTP
// request, the fades, the volume, the pause delays and the display image.

#include "fuzz/FuzzSupport.hpp"
#include "service/control/StreamPlan.hpp"
#include "service/net/HttpHelpers.hpp"
#include "service/protocol/SBPModule.hpp"
#include "service/protocol/ServerMessages.hpp"
#include "service/remote/ServerDisplay.hpp"

#include <span>
#include <variant>

namespace {

void TakeStrm(const TStrmCommand& c, size_t frameLength)
{
    FUZZ_CHECK(c.HttpRequest.size() + 28 <= std::max<size_t>(frameLength, 28));
    FUZZ_CHECK(c.HttpRequest.find('\0') == std::string::npos);
    WAVEFORMATEX format{};
    if (PcmFormatOf(c, format))
        FUZZ_CHECK(format.nChannels > 0 && format.nSamplesPerSec > 0 && format.nBlockAlign > 0);
    const TAudioRequest request = AudioRequestOf(c, "192.168.1.2", "9000");
    const TUrlParts url = SplitUrl(request.Url);
    FUZZ_CHECK(url.Path.empty() || request.Url.find(url.Path) != std::string::npos);
    TransitionFadesOf(c.TransitionType, 2000, 3000);
    PauseIntervalDelayMs(c.Interval);
    UnpauseDelayMs(c.Interval, 123456u);
}

void TakeGrfe(const TGrfeCommand& c, size_t frameLength)
{
    // The bitmap is the payload after the transition word: never empty.
    FUZZ_CHECK(c.Bitmap.size() == frameLength - 8 && !c.Bitmap.empty());
    static uint8_t image[TServerDisplay::ImageSize];
    TServerDisplay::DrawBitmap(c.Bitmap.data(), c.Bitmap.size(), image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > SBFrameMaxLength)
        return -1;
    const auto command = DecodeServerFrame(std::span<const uint8_t>(data, size));
    if (!command)
        return 0;
    if (const auto* strm = std::get_if<TStrmCommand>(&*command))
        TakeStrm(*strm, size);
    else if (const auto* audg = std::get_if<TAudgCommand>(&*command))
        VolumeDbOf(*audg);
    else if (const auto* grfe = std::get_if<TGrfeCommand>(&*command))
        TakeGrfe(*grfe, size);
    else if (const auto* grfb = std::get_if<TGrfbCommand>(&*command)) {
        std::array<uint8_t, 4> parameters{};
        TServerDisplay::BrightnessParameters(grfb->Brightness, parameters);
    }
    return 0;
}
