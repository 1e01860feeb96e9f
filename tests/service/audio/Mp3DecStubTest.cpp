// Runs beside one of the stand-in libraries of Mp3DecStub.cpp (see its
// CMakeLists): the binding finds it in the program's own directory first.

#include "platform/core/System.hpp"
#include "service/audio/FRMP3DecodeStream.hpp"
#include "mp3dec/loader/FrMp3DecDll.hpp"
#include "tests/service/audio/SourceFakes.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

[[maybe_unused]] void ExpectLoadFails(const char* text)
{
    // A failed load is tried again at the next use, with the same outcome.
    for (int attempt = 0; attempt < 2; ++attempt) {
        TMemoryStream source(std::vector<uint8_t>(5000, 0xFF));
        try {
            TFRMP3DecodeStream s(&source, source.Size(), true, false);
            ADD_FAILURE() << "the stream opened";
        } catch (const EFrMp3& e) {
            EXPECT_STREQ(text, e.what());
        }
        EXPECT_FALSE(DecoderLibraryLoaded());
    }
}

#if defined(STUB_MISSING_EXPORT)

TEST(Mp3DecLoading, ALibraryMissingAnExportIsUnloadedAgain)
{
    ExpectLoadFails("Unable to load FR mpeg decoder library \"libmp3dec.so\"!");
    // Not merely forgotten: no longer mapped into the process.
    const std::string path = ExeDirectory() + kMp3DecLibraryName;
    EXPECT_EQ(nullptr, ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD));
}

#elif defined(STUB_UNLOADABLE)

TEST(Mp3DecLoading, ALibraryThatDoesNotLoadIsInvalid)
{
    ExpectLoadFails("Invalid FR mpeg decoder library \"libmp3dec.so\"!");
}

#else

// A decode step that neither consumes nor produces ends the stream, with a
// full input buffer as after the end of the source: the library is not called
// again with the same bytes.
TEST(Mp3DecLoading, ADecodeStepWithoutProgressEndsTheStream)
{
    for (const size_t size : {size_t{1} << 20, size_t{3000}}) {
        std::vector<uint8_t> data(size, 0x11);
        fakes::TForwardOnlySource source(data, {});
        TFRMP3DecodeStream s(&source, 0, false, false);
        EXPECT_TRUE(DecoderLibraryLoaded());
        void* stub = ::dlopen((ExeDirectory() + kMp3DecLibraryName).c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, stub);
        auto calls = reinterpret_cast<int32_t (*)()>(::dlsym(stub, "mp3dec2StubConvertCalls"));
        ASSERT_NE(nullptr, calls);
        const int32_t before = calls();
        std::vector<uint8_t> buf(1000);
        EXPECT_EQ(0, s.Read(buf.data(), 1000));
        EXPECT_EQ(0, s.Read(buf.data(), 1000));
        EXPECT_EQ(1, calls() - before);
        ::dlclose(stub);
    }
}

#endif

}  // namespace
