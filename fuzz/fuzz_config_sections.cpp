// The sections file behind the settings, read from a stream as the service
// reads "ZandorPlaySvc.config", looked up and written back.

#include "fuzz/FuzzSupport.hpp"
#include "shared/config/ConfigObject.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return -1;
    TKvKeyValueSections sections;
    fuzz::TChunkedSource source(data, size);
    FUZZ_CHECK(sections.LoadFromStream(&source));

    for (int s = 0; s < sections.Count(); ++s) {
        const TKvKeyValueList* list = sections.SectionAt(s);
        FUZZ_CHECK(list && !list->Name().empty() && list->Count() > 0);
        // Each name is found again, whatever its letter case.
        FUZZ_CHECK(sections.FindSection(kvtext::UpperCase(list->Name())) == list);
        for (int p = 0; p < list->Count(); ++p) {
            const std::string key = list->KeyAt(p);
            FUZZ_CHECK(!key.empty() && list->IndexOfKey(key) == p);
            FUZZ_CHECK(sections.GetValue(list->Name(), key) == list->ValueAt(p));
            sections.ReadInteger(list->Name(), key, -1);
            sections.ReadBool(list->Name(), key, true);
        }
    }

    // What is written reads back into the same sections, in the same order.
    const std::string text = sections.AsText();
    const auto lines = kvtext::SplitLines(text);
    TKvKeyValueSections again;
    again.LoadFromStrings(&lines);
    FUZZ_CHECK(again.Count() == sections.Count());
    for (int s = 0; s < sections.Count(); ++s)
        FUZZ_CHECK(again.SectionAt(s)->Name() == sections.SectionAt(s)->Name());
    return 0;
}
