// The hunks of a repair.
#include "scan/RepairDiff.h"

namespace vantrel {

// After these increments OldLines_ and NewLines_ hold this line's 1-based numbers in the original
// and in the repaired file.
void TDiffBuilder::Line(bool removed, std::string_view text, std::uint64_t leftOut) {
    TDiffLine line{removed, std::string(text.substr(0, kDiffLineBytes)),
                   leftOut + (text.size() > kDiffLineBytes ? text.size() - kDiffLineBytes : 0)};
    ++OldLines_;
    if (!removed) ++NewLines_;
    if (removed) {
        if (!Hunk_) {
            const auto context = static_cast<std::int64_t>(Context_.size());
            Hunk_.emplace();
            Hunk_->OldStart = OldLines_ - context;
            Hunk_->NewStart = NewLines_ - context + 1;
        }
        // The context before it, or the kept lines since the hunk's last
        // removal beyond its after-context: few enough to join them.
        for (TDiffLine& kept : Context_) Add(std::move(kept));
        Context_.clear();
        Add(std::move(line));
        Trailing_ = 0;
        return;
    }
    if (Hunk_ && Trailing_ < kDiffContext) {
        Add(std::move(line));
        ++Trailing_;
        return;
    }
    Context_.push_back(std::move(line));
    // Kept lines past the after-context wait in Context_. The seventh (2 * 3 + 1) closes the hunk,
    // and the pop below leaves the last three as the next hunk's context.
    if (Hunk_ && ++Trailing_ == 2 * kDiffContext + 1) Close();
    if (Context_.size() > kDiffContext && !Hunk_) Context_.pop_front();
}

void TDiffBuilder::Add(TDiffLine line) {
    ++Hunk_->OldCount;
    if (!line.Removed) ++Hunk_->NewCount;
    if (Hunk_->Lines.size() < kDiffHunkLines)
        Hunk_->Lines.push_back(std::move(line));
    else
        ++Hunk_->LinesLeftOut;
}

void TDiffBuilder::Close() {
    if (Diff_.Hunks.size() < kDiffHunks)
        Diff_.Hunks.push_back(std::move(*Hunk_));
    else
        ++Diff_.HunksLeftOut;
    Hunk_.reset();
    Trailing_ = 0;
}

// Kept lines after the last hunk's after-context are dropped.
TRepairDiff TDiffBuilder::Finish() {
    if (Hunk_) Close();
    Context_.clear();
    return std::move(Diff_);
}

}  // namespace vantrel
