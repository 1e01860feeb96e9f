/*
 * Tests WriteFileAtomically: repeated writes replace a file's bytes exactly, including CRLF, an
 * embedded NUL and empty content. A failed write must throw EFileError naming the quoted target,
 * keep the existing file intact and leave no extra directory entry. EntriesIn counts directory
 * entries to spot a leftover temporary file, and FileSizeLimit lowers RLIMIT_FSIZE so that one
 * case fails part way through its write.
 */
#include "platform/core/AtomicFile.hpp"
#include "platform/core/Exception.hpp"
#include "tests/support/TestSupport.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

size_t EntriesIn(const std::string& dir)
{
    // std::distance from a directory_iterator to its default end counts every entry, files and
    // subdirectories alike.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, ReplacesTheContent)
{
    TempDir dir;
    const std::string path = dir.File("list.txt");
    WriteFileAtomically(path, "first\r\n");
    EXPECT_EQ("first\r\n", ReadFile(path));
    WriteFileAtomically(path, std::string("a\0b", 3));
    EXPECT_EQ(std::string("a\0b", 3), ReadFile(path));
    WriteFileAtomically(path, "");
    EXPECT_EQ("", ReadFile(path));
    // Exactly one entry after three writes: no temporary file outlives a successful write.
    EXPECT_EQ(1u, EntriesIn(dir.Path()));
}

// Sets a file size limit for the calling process; writes beyond it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // SIG_IGN keeps SIGXFSZ, sent when a write passes the limit, from killing the test; the
        // old handler is kept for the destructor.
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Starting from the old values changes only the soft limit and keeps rlim_max.
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }

private:
    rlimit old_{};
    void (*handler_)(int) = nullptr;
};

TEST(AtomicFile, FailureNamesTheFileAndKeepsTheOldOne)
{
    TempDir dir;
    const std::string path = dir.File("settings.config");
    WriteFile(path, "old");
    struct Case {
        const char* what;
        std::string target;
        rlim_t sizeLimit;  // 0 = none
    };
    const Case cases[] = {
        {"missing directory", dir.File("missing/settings.config"), 0},
        {"path is a directory", dir.Path(), 0},
        {"write fails part way", path, 100},
    };
    for (const auto& c : cases) {
        try {
            // Declared inside the try block, the limit is destroyed during unwinding, before the
            // catch handler and the checks below run.
            std::optional<FileSizeLimit> limit;
            if (c.sizeLimit)
                limit.emplace(c.sizeLimit);
            WriteFileAtomically(c.target, std::string(100000, 'x'));
            ADD_FAILURE() << c.what << ": no error";
        } catch (const EFileError& e) {
            // For the directory case the quoted target is the directory path itself.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("\"" + c.target + "\"")) << e.what();
        }
        // Every case checks the original file, even when the target was another path.
        EXPECT_EQ("old", ReadFile(path)) << c.what;
        EXPECT_EQ(1u, EntriesIn(dir.Path())) << c.what << ": temporary file left behind";
        EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
    }
}

}  // namespace
