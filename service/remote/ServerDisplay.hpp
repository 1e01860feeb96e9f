#pragma once

#include "service/remote/RmtDisplayMod.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

// The server's graphics as the player control hands them on. TServerDisplay
// is the real one; a test hands the control a fake.
class IPlayerDisplay {
public:
    virtual ~IPlayerDisplay() = default;
    // A "grfe" bitmap with at least one pixel set (4 bytes a column).
    virtual void ShowBitmap(const std::vector<uint8_t>& bitmap) = 0;
    // A "grfb" brightness code.
    virtual void SetBrightness(uint8_t code) = 0;
    // True when level frames are wanted: a small screen on an active bridge.
    virtual bool WantsLevels() = 0;
    // Channel peaks (0..32767) for the level frame.
    virtual void ShowLevels(uint32_t left, uint32_t right) = 0;
};

// Turns the server's bitmaps, brightness codes and the channel levels into
// the frames of the serial display, and queues them on the bridge while it is
// active. Any thread.
class TServerDisplay : public IPlayerDisplay {
public:
    static constexpr size_t ImageSize = 1280;
    // Bitmaps of this many bytes or fewer are drawn for the small screen.
    static constexpr size_t SmallBitmapBytes = 1112;

    explicit TServerDisplay(TRemoteDisplayMod& bridge);

    void ShowBitmap(const std::vector<uint8_t>& bitmap) override;
    void SetBrightness(uint8_t code) override;
    bool WantsLevels() override;
    void ShowLevels(uint32_t left, uint32_t right) override;

    bool SmallDisplay() const;
    uint8_t Brightness() const;

    // The brightness parameters for a code; false for a code without an entry.
    static bool BrightnessParameters(uint8_t code, std::array<uint8_t, 4>& parameters);
    // Draws a bitmap (4 bytes a column) into the 1280-byte screen image:
    // 20 bands of 16 columns, each 32 little-endian words, one per pixel row.
    static void DrawBitmap(const uint8_t* bitmap, size_t bytes, uint8_t* image);

private:
    TRemoteDisplayMod& bridge_;
    // Guards the frames and flags below. Taken after the player control's
    // state lock; the bridge's own locks are taken under it.
    mutable std::mutex lock_;
    bool smallDisplay_ = false;
    uint8_t brightness_ = 0;
    std::array<uint8_t, 8> statusFrame_{0xA5, 0xA6, 0xA7, 0x04, 0x01, 0x00, 0x00, 0x00};
    std::array<uint8_t, TRemoteDisplayMod::ScreenFrameSize> screenFrame_{0xA5, 0xA6, 0xA7, 0x01};
    std::array<uint8_t, 8> brightnessFrame_{0xA5, 0xA6, 0xA7, 0x03, 0x02, 0x06, 0x03, 0x7A};
};
