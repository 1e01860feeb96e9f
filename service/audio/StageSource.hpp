#pragma once

#include "platform/core/Stream.hpp"

// The stream a pipeline stage reads from, freed with the stage when the stage
// owns it. A stage declares it as its first member, so that a constructor that
// fails still frees an owned source, as destroying the stage would.
class TStageSource {
public:
    TStageSource(TStream* source, bool ownsSource) : source_(source), owns_(ownsSource) {}
    ~TStageSource()
    {
        if (owns_)
            delete source_;
    }
    TStageSource(const TStageSource&) = delete;
    TStageSource& operator=(const TStageSource&) = delete;

    TStream* Get() const { return source_; }
    TStream* operator->() const { return source_; }
    explicit operator bool() const { return source_ != nullptr; }
    bool Owns() const { return owns_; }
    // Passes an abort on to the source. The pointer never changes while the
    // stage lives, so any thread may call it while another one reads.
    void Abort() const
    {
        if (source_)
            source_->Abort();
    }

private:
    TStream* const source_;
    const bool owns_;
};

// What a stage over a forward-only source answers to a seek, which never
// moves it: 0 from the beginning and the size from the end for an offset of
// 0; the position it stands at for anything else.
inline int64_t ForwardOnlySeekAnswer(int64_t offset, TSeekOrigin origin, int64_t position, int64_t size)
{
    if (offset != 0)
        return position;
    switch (origin) {
    case TSeekOrigin::soBeginning:
        return 0;
    case TSeekOrigin::soEnd:
        return size;
    default:
        return position;
    }
}
