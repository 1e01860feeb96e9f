/*
 * Fills three frame buffers, each a 4-byte header followed by a payload, from bitmaps, brightness
 * codes and channel peaks, and queues them on the bridge while holding lock_. ShowBitmap also
 * records whether the last bitmap fits the small screen, and WantsLevels combines that with the
 * bridge's state.
 */
#include "service/remote/ServerDisplay.hpp"

#include <algorithm>
#include <cstring>

TServerDisplay::TServerDisplay(TRemoteDisplayMod& bridge) : bridge_(bridge) {}

// Pixel (column c, row r) sets bit c%16 of the 16-bit word (c/16)*32+r, low byte first. For c=17,
// byte j=2 and mask 0x10 (k=3), the row is 19 and the word is 51, so image[102] gets bit 1.
// Columns past 320 and a trailing partial column are ignored.
void TServerDisplay::DrawBitmap(const uint8_t* bitmap, size_t bytes, uint8_t* image)
{
    std::memset(image, 0, ImageSize);
    const size_t columns = std::min<size_t>(bytes / 4, 320);
    for (size_t c = 0; c < columns; ++c) {
        const size_t band = c / 16;
        const unsigned bit = static_cast<unsigned>(c % 16);
        for (size_t j = 0; j < 4; ++j) {
            const uint8_t b = bitmap[4 * c + j];
            for (unsigned k = 0; k < 8; ++k) {
                if (b & (0x80u >> k)) {
                    const size_t row = 8 * j + k;
                    const size_t word = band * 32 + row;
                    image[2 * word + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
                }
            }
        }
    }
}

bool TServerDisplay::BrightnessParameters(uint8_t code, std::array<uint8_t, 4>& p)
{
    switch (code) {
    case 0: p = {0x02, 0x03, 0x02, 0x03}; return true;
    case 1: p = {0x02, 0x04, 0x03, 0x7B}; return true;
    case 2: p = {0x02, 0x05, 0x03, 0x7C}; return true;
    case 3: p = {0x02, 0x06, 0x04, 0x7D}; return true;
    case 4: p = {0x0A, 0x06, 0x03, 0x05}; return true;
    case 5: p = {0x7A, 0x06, 0x03, 0x05}; return true;
    case 255: p = {0x02, 0x02, 0x02, 0x02}; return true;
    default: return false;
    }
}

void TServerDisplay::ShowBitmap(const std::vector<uint8_t>& bitmap)
{
    std::lock_guard lock(lock_);
    // Recorded even while the bridge is inactive, so WantsLevels follows the last bitmap once the
    // bridge is on; 1112 bytes are 278 columns.
    smallDisplay_ = bitmap.size() <= SmallBitmapBytes;
    if (!bridge_.IsActive())
        return;
    DrawBitmap(bitmap.data(), bitmap.size(), screenFrame_.data() + 4);
    // The image starts after the 4-byte header; with 02 in byte 3, the bridge sends only the first
    // 1156 bytes.
    screenFrame_[3] = smallDisplay_ ? 0x02 : 0x01;
    bridge_.QueueScreenFrame(screenFrame_);
}

void TServerDisplay::SetBrightness(uint8_t code)
{
    std::lock_guard lock(lock_);
    brightness_ = code;
    std::array<uint8_t, 4> p{};
    // An unknown code still becomes Brightness(), but the frame keeps its previous parameters.
    if (BrightnessParameters(code, p))
        std::copy(p.begin(), p.end(), brightnessFrame_.begin() + 4);
    if (bridge_.IsActive())
        bridge_.QueueBrightnessFrame(brightnessFrame_);
}

bool TServerDisplay::WantsLevels()
{
    std::lock_guard lock(lock_);
    return smallDisplay_ && bridge_.IsActive();
}

void TServerDisplay::ShowLevels(uint32_t left, uint32_t right)
{
    std::lock_guard lock(lock_);
    // Keeps bits 10..17, so a peak of 32767 gives 31. The bridge drops the frame while it is
    // inactive.
    statusFrame_[5] = static_cast<uint8_t>((left >> 10) & 0xFF);
    statusFrame_[6] = static_cast<uint8_t>((right >> 10) & 0xFF);
    bridge_.QueueStatusFrame(statusFrame_);
}

bool TServerDisplay::SmallDisplay() const
{
    std::lock_guard lock(lock_);
    return smallDisplay_;
}

uint8_t TServerDisplay::Brightness() const
{
    std::lock_guard lock(lock_);
    return brightness_;
}
