// The matcher of the family rules: runs the compiled rules over a file's
// tokens, following its top-level forms for the lead-ins, padding and loader
// lines around the virus code.
#include "lisp/FamilyRules.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace vantrel {

namespace {

using namespace family;

// Where the virus code would begin if a rule's match began here.
struct TAnchor {
    std::int64_t StartLine = 0;
    std::int64_t Kept = 0;       // code lines before StartLine
    std::int64_t FormIndex = 0;  // the top-level form the first piece begins in
};

struct TBinding {
    std::uint8_t Size = 0;  // 0: not bound yet
    std::array<char, kMaxLiteral> Text;
    std::string_view View() const { return {Text.data(), Size}; }
    void Set(std::string_view text) {
        Size = static_cast<std::uint8_t>(std::min(text.size(), kMaxLiteral));
        std::transform(text.begin(), text.begin() + Size, Text.begin(), Fold);
    }
};

// A piece matched up to some item.
struct TPartial {
    std::size_t Next = 0;  // the item the next token must match
    TAnchor Anchor;
    std::array<TBinding, kMaxVars> Vars;
    TBinding Loader;  // what its "<loader-name>" took
};

// Whether a text, folded to lower case, names a start-up file: acad.lsp or
// acaddoc.lsp, alone or after a folder, or any menu's .mnl.
bool NamesStartupFile(std::string_view text) {
    auto endsWith = [&](std::string_view tail) {
        return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
    };
    if (endsWith(".mnl")) return true;
    for (std::string_view name : {std::string_view("acad.lsp"), std::string_view("acaddoc.lsp")}) {
        if (!endsWith(name)) continue;
        if (text.size() == name.size()) return true;
        const char before = text[text.size() - name.size() - 1];
        if (before == '\\' || before == '/' || before == ':') return true;
    }
    return false;
}

// The character a (chr N) form makes, for N from 1 to 255 written in decimal.
bool CharCode(std::string_view text, char& code) {
    if (text.empty() || text.size() > 3) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 255) return false;
    code = static_cast<char>(value);
    return true;
}

class TMatcher {
public:
    TMatcher(const TPatterns& patterns, std::span<const std::string> moreLoaderNames)
        : P_(patterns),
          MoreLoaderNames_(moreLoaderNames),
          Partials_(P_.Pieces.size()),
          Done_(P_.Pieces.size()),
          LeadInNext_(P_.LeadIns.size()) {
        for (std::size_t p = 0; p < P_.Pieces.size(); ++p) Partials_[p].reserve(P_.Pieces[p].Items.size());
    }

    // Takes the next token; true when a rule holds.
    bool Take(const TLispToken& token);
    // Ends the text.
    void Finish();
    // The name the last load-line writer matched writes, or empty.
    const std::string& Writer() const { return Writer_; }
    TFamilyMatch Result;

private:
    // Padding and lead-in forms right before the form in hand.
    struct TRun {
        bool Active = false;
        std::int64_t StartLine = 0;
        std::int64_t Kept = 0;
    };

    void EndPendingLoaderLine(const TLispToken& token);
    void BeginForm(const TLispToken& token);
    void FollowLeadIns(const TLispToken& token, TId id);
    void FollowLoaderLine(const TLispToken& token, TId id);
    bool MatchStartupFileText(const TLispToken& token, TId id);
    bool StartPieces(TId id);
    void FollowDepth(const TLispToken& token);
    void EndForm();
    void CountLines(const TLispToken& token);
    void AddLoaderLine(std::int64_t line, bool loader);
    bool IsLoaderName(const TLispToken& token, TId id) const;
    bool TakeText(const TLispToken& token, TId id);
    bool Advance(std::size_t piece, const TLispToken& token, TId id);
    bool Step(const TItem& item, TPartial& partial, const TLispToken& token, TId id) const;
    bool Complete(std::size_t piece, const TPartial& partial);

    const TPatterns& P_;
    std::span<const std::string> MoreLoaderNames_;
    std::vector<std::vector<TPartial>> Partials_;  // by piece
    std::vector<std::optional<TAnchor>> Done_;     // by piece: the latest anchor of a match through it
    std::vector<std::pair<std::size_t, TAnchor>> NewlyDone_;  // matches through a piece on this token
    std::size_t ActivePartials_ = 0;
    std::array<TId, kHistory> History_{};  // ids of the last tokens, by count modulo kHistory
    std::size_t HistoryCount_ = 0;
    std::string Writer_;

    // Text built of strings and (chr N) forms side by side, folded to lower
    // case (its last bytes only).
    std::string Text_;
    int ChrStep_ = 0;  // tokens of a ( chr N ) read: 1 after (, 2 after chr, 3 after N
    char ChrByte_ = 0;

    // The top-level form in hand.
    bool InForm_ = false;
    int Depth_ = 0;
    std::int64_t FormIndex_ = 0;
    std::int64_t FormStartLine_ = 0;
    std::int64_t FormLeadLine_ = 0;  // its line, or that of a lone comment line right before it
    std::int64_t FormKeptBefore_ = 0;
    bool FormFirstOnLine_ = false;
    std::int64_t FormTokens_ = 0;
    bool FormAtom_ = false;  // its first token is a symbol, a number or a string
    std::int64_t FormEndLine_ = 0;
    std::uint32_t LeadInOk_ = 0;           // by lead-in: its tokens so far follow it
    std::vector<std::size_t> LeadInNext_;  // by lead-in: the item the next token must match
    bool LoaderOk_ = false;                // its tokens so far follow ( load "NAME" )
    bool PrincOk_ = false;  // its tokens so far follow ( princ ), on the line after a loader line
    std::int64_t CodeLinesBeforeForm_ = 0;
    std::int64_t LastCountedBeforeForm_ = 0;
    TRun Run_;

    std::int64_t CodeLines_ = 0;    // lines holding code
    std::int64_t LastCounted_ = 0;  // the last line counted
    std::int64_t LastTokenEndLine_ = 0;
    std::int64_t PendingLoader_ = 0;  // a loader line whose line must hold nothing after it
    bool PendingIsLoader_ = false;    // it is a (load ...), not the (princ) after one
    std::int64_t LastLoaderLine_ = 0;
};

void TMatcher::CountLines(const TLispToken& token) {
    std::int64_t from = std::max(token.Line, LastCounted_ + 1);
    if (token.EndLine >= from) {
        CodeLines_ += token.EndLine - from + 1;
        LastCounted_ = token.EndLine;
    }
}

void TMatcher::AddLoaderLine(std::int64_t line, bool loader) {
    if (loader) LastLoaderLine_ = line;
    if (Result.LoaderLines.size() < kMaxLoaderLines)
        Result.LoaderLines.push_back(line);
    else
        Result.MoreLoaderLines = true;
}

bool TMatcher::IsLoaderName(const TLispToken& token, TId id) const {
    if (std::find(P_.LoaderIds.begin(), P_.LoaderIds.end(), id) != P_.LoaderIds.end()) return true;
    if (token.Kind != TLispTokenKind::String) return false;
    const std::string_view text = token.Text;
    return std::any_of(MoreLoaderNames_.begin(), MoreLoaderNames_.end(), [&](const std::string& name) {
        return EqualFolded(text, name) ||
               (text.size() == name.size() + 4 && EqualFolded(text.substr(0, name.size()), name) &&
                EqualFolded(text.substr(name.size()), ".lsp"));
    });
}

void TMatcher::BeginForm(const TLispToken& token) {
    InForm_ = true;
    ++FormIndex_;
    FormStartLine_ = token.Line;
    FormFirstOnLine_ = token.Line > LastTokenEndLine_;
    // A lone comment line glued to the form: a blank line or the file's
    // start above the comment, the form on the line right after it.
    const std::int64_t comment = token.Line - 1;
    const bool lineAboveFree = comment == 1
                                   ? LastTokenEndLine_ == 0
                                   : LastTokenEndLine_ < comment - 1 && token.CommentLines[1] != comment - 1;
    const bool glued = FormFirstOnLine_ && comment >= 1 && token.CommentLines[0] == comment && lineAboveFree;
    FormLeadLine_ = glued ? comment : token.Line;
    FormKeptBefore_ = CodeLines_ - (LastCounted_ == token.Line ? 1 : 0);
    CodeLinesBeforeForm_ = CodeLines_;
    LastCountedBeforeForm_ = LastCounted_;
    FormTokens_ = 0;
    FormAtom_ = token.Kind == TLispTokenKind::Symbol || token.Kind == TLispTokenKind::Number ||
                token.Kind == TLispTokenKind::String;
    LeadInOk_ = static_cast<std::uint32_t>((std::uint64_t{1} << P_.LeadIns.size()) - 1);
    std::fill(LeadInNext_.begin(), LeadInNext_.end(), 0);
    LoaderOk_ = FormFirstOnLine_;
    PrincOk_ = FormFirstOnLine_ && LastLoaderLine_ != 0 && token.Line == LastLoaderLine_ + 1;
}

void TMatcher::EndForm() {
    InForm_ = false;
    // A lone atom at the top level does nothing when the file is loaded: it is
    // padding (a line of 0s, a timestamp glued to the virus code's first line).
    const bool padding = FormTokens_ == 1 && FormAtom_;
    const bool loader = LoaderOk_ && FormTokens_ == 4 && FormEndLine_ == FormStartLine_;
    const bool princ = PrincOk_ && FormTokens_ == 3 && FormEndLine_ == FormStartLine_;
    if (padding || loader || princ) {
        // None is the user's code: take back the lines the form counted.
        CodeLines_ = CodeLinesBeforeForm_;
        LastCounted_ = LastCountedBeforeForm_;
    }
    if (loader || princ) {
        PendingLoader_ = FormStartLine_;
        PendingIsLoader_ = loader;
    }
    bool leadIn = padding;
    for (std::size_t i = 0; i < P_.LeadIns.size() && !leadIn; ++i)
        leadIn = (LeadInOk_ >> i & 1) && LeadInNext_[i] == P_.LeadIns[i].size();
    // A run begins on a line of its own; once begun, it may go on along a line.
    if (!leadIn)
        Run_.Active = false;
    else if (!Run_.Active && FormFirstOnLine_)
        Run_ = {true, FormLeadLine_, FormKeptBefore_};
}

// Follows the text a run of strings and (chr N) forms builds; true when it
// names a start-up file with the piece this token ends. (Strings side by
// side are a strcat's arguments, or a file name and an open's mode: the
// text is looked at after each piece.)
bool TMatcher::TakeText(const TLispToken& token, TId id) {
    const bool string = token.Kind == TLispTokenKind::String;
    if (ChrStep_ == 0 && string) {
        for (char c : token.Text) Text_ += Fold(c);
    } else if (ChrStep_ == 0 && token.Kind == TLispTokenKind::Open) {
        ChrStep_ = 1;
        return false;
    } else if (ChrStep_ == 1 && id == P_.Chr) {
        ChrStep_ = 2;
        return false;
    } else if (ChrStep_ == 2 && token.Kind == TLispTokenKind::Number && CharCode(token.Text, ChrByte_)) {
        ChrStep_ = 3;
        return false;
    } else if (ChrStep_ == 3 && token.Kind == TLispTokenKind::Close) {
        Text_ += Fold(ChrByte_);
        ChrStep_ = 0;
    } else {
        // Anything else ends the text; a string or a ( may begin the next one.
        Text_.clear();
        ChrStep_ = 0;
        return (string || token.Kind == TLispTokenKind::Open) && TakeText(token, id);
    }
    if (Text_.size() > 2 * kMaxLiteral) Text_.erase(0, Text_.size() - kMaxLiteral);
    return NamesStartupFile(Text_);
}

bool TMatcher::Step(const TItem& item, TPartial& partial, const TLispToken& token, TId id) const {
    switch (item.Kind) {
        case TItem::Ids: return item.Has(id);
        case TItem::Any: return true;
        case TItem::Var: {
            if (token.Kind != TLispTokenKind::Symbol || token.Length > kMaxLiteral) return false;
            TBinding& var = partial.Vars[item.Slot];
            if (var.Size == 0) {
                var.Set(token.Text);
                return true;
            }
            return EqualFolded(var.View(), token.Text);
        }
        case TItem::LoaderName:
            if (token.Kind != TLispTokenKind::String || token.Length > kMaxLiteral) return false;
            partial.Loader.Set(token.Text);
            return true;
        case TItem::Symbols:
        case TItem::StartupFile: break;
    }
    return false;
}

// A piece matched through its last item; true when that completes its rule.
bool TMatcher::Complete(std::size_t piece, const TPartial& partial) {
    const TPiece& p = P_.Pieces[piece];
    const TCompiledRule& rule = P_.Rules[p.Rule];
    if (partial.Loader.Size > 0) {
        Writer_ = partial.Loader.View();
        if (Writer_.size() > 4 && Writer_.ends_with(".lsp")) Writer_.resize(Writer_.size() - 4);
    }
    if (p.Index + 1 < rule.Pieces.size()) {
        NewlyDone_.emplace_back(piece, partial.Anchor);
        return false;
    }
    // Once a rule held, matches only go on for the load-line writer's name.
    if (Result.Found) return false;
    if (FormIndex_ - partial.Anchor.FormIndex > rule.MaxForms) return false;
    Result.Found = true;
    Result.Rule = rule.Name;
    Result.StartLine = partial.Anchor.StartLine;
    Result.KeptNonBlankLines = partial.Anchor.Kept;
    return true;
}

// Moves the partial matches of one piece on by one token and starts a new one
// where the token begins the piece. True when a rule holds.
bool TMatcher::Advance(std::size_t piece, const TLispToken& token, TId id) {
    const TPiece& p = P_.Pieces[piece];
    auto& partials = Partials_[piece];
    std::size_t kept = 0;
    bool holds = false;
    for (std::size_t i = 0; i < partials.size(); ++i) {
        TPartial& partial = partials[i];
        if (!Step(p.Items[partial.Next], partial, token, id)) continue;
        if (++partial.Next == p.Items.size()) {
            holds = Complete(piece, partial) || holds;
            continue;
        }
        if (kept != i) partials[kept] = partial;
        ++kept;
    }
    ActivePartials_ -= partials.size() - kept;
    partials.resize(kept);
    return holds;
}

bool TMatcher::Take(const TLispToken& token) {
    EndPendingLoaderLine(token);
    if (!InForm_) BeginForm(token);
    CountLines(token);
    const TId id = P_.IdOf(token);

    // The form's shape: lead-ins and loader lines are followed token by token.
    FollowLeadIns(token, id);
    FollowLoaderLine(token, id);
    ++FormTokens_;

    // The pieces. A match through a piece takes effect after the token, so
    // that the next piece never begins on the token that ends the one before.
    bool holds = MatchStartupFileText(token, id);
    if (ActivePartials_ > 0) {
        for (std::size_t piece = 0; piece < P_.Pieces.size(); ++piece)
            if (!Partials_[piece].empty()) holds = Advance(piece, token, id) || holds;
    }
    if (id != kIdOther) holds = StartPieces(id) || holds;
    History_[HistoryCount_++ % kHistory] = id;
    for (const auto& [piece, anchor] : NewlyDone_) Done_[piece] = anchor;
    NewlyDone_.clear();

    FollowDepth(token);
    return holds;
}

// Loader lines hold nothing after their form: one is taken once a token
// stands on a later line (or the text ends, Finish).
void TMatcher::EndPendingLoaderLine(const TLispToken& token) {
    if (PendingLoader_ == 0) return;
    if (token.Line > PendingLoader_) AddLoaderLine(PendingLoader_, PendingIsLoader_);
    PendingLoader_ = 0;
}

// Drops the lead-ins the form in hand no longer follows.
void TMatcher::FollowLeadIns(const TLispToken& token, TId id) {
    for (std::size_t i = 0; i < P_.LeadIns.size() && LeadInOk_ != 0; ++i) {
        if (!(LeadInOk_ >> i & 1)) continue;
        const std::vector<TItem>& items = P_.LeadIns[i];
        std::size_t& next = LeadInNext_[i];
        if (next < items.size() && items[next].Kind == TItem::Symbols) {
            if (token.Kind == TLispTokenKind::Symbol) continue;
            ++next;
        }
        TPartial scratch;
        if (next < items.size() && items[next].Kind != TItem::Symbols &&
            Step(items[next], scratch, token, id))
            ++next;
        else
            LeadInOk_ &= ~(std::uint32_t{1} << i);
    }
}

// Whether the form in hand still follows ( load "NAME" ) or the ( princ ) after one.
void TMatcher::FollowLoaderLine(const TLispToken& token, TId id) {
    if (LoaderOk_) {
        switch (FormTokens_) {
            case 0: LoaderOk_ = id == kIdOpen; break;
            case 1: LoaderOk_ = id == P_.Load; break;
            case 2: LoaderOk_ = IsLoaderName(token, id); break;
            case 3: LoaderOk_ = id == kIdClose; break;
            default: LoaderOk_ = false; break;
        }
    }
    if (PrincOk_) {
        switch (FormTokens_) {
            case 0: PrincOk_ = id == kIdOpen; break;
            case 1: PrincOk_ = id == P_.Princ; break;
            case 2: PrincOk_ = id == kIdClose; break;
            default: PrincOk_ = false; break;
        }
    }
}

// Follows the text that strings and (chr N) forms build; when it names a start-up
// file, the "<start-up-file>" pieces whose piece before is done match.
bool TMatcher::MatchStartupFileText(const TLispToken& token, TId id) {
    if (!TakeText(token, id)) return false;
    bool holds = false;
    for (std::size_t piece : P_.StartupFilePieces) {
        const TPiece& p = P_.Pieces[piece];
        const auto& done = Done_[P_.Rules[p.Rule].Pieces[p.Index - 1]];
        if (!done) continue;
        TPartial partial;
        partial.Anchor = *done;
        holds = Complete(piece, partial) || holds;
    }
    return holds;
}

// Starts a partial match of each piece whose trigger the token is, where the
// tokens before fit the items before the trigger and, but for a rule's first
// piece, the piece before is done. True when that completes a rule.
bool TMatcher::StartPieces(TId id) {
    bool holds = false;
    for (std::size_t piece : P_.StartingWith[id]) {
        const TPiece& p = P_.Pieces[piece];
        // The parentheses and quotes before the trigger, on the tokens before it.
        if (p.Trigger > HistoryCount_) continue;
        bool before = true;
        for (std::size_t k = 0; k < p.Trigger && before; ++k)
            before = p.Items[k].Has(History_[(HistoryCount_ - p.Trigger + k) % kHistory]);
        if (!before) continue;
        TPartial partial;
        if (p.Index == 0) {
            partial.Anchor = Run_.Active ? TAnchor{Run_.StartLine, Run_.Kept, FormIndex_}
                                         : TAnchor{FormLeadLine_, FormKeptBefore_, FormIndex_};
        } else {
            const auto& done = Done_[P_.Rules[p.Rule].Pieces[p.Index - 1]];
            if (!done) continue;
            partial.Anchor = *done;
        }
        partial.Next = p.Trigger + 1;
        if (partial.Next == p.Items.size()) {
            holds = Complete(piece, partial) || holds;
            continue;
        }
        Partials_[piece].push_back(partial);
        ++ActivePartials_;
    }
    return holds;
}

// The depth of parentheses; at the top level again, the form in hand ends.
void TMatcher::FollowDepth(const TLispToken& token) {
    switch (token.Kind) {
        case TLispTokenKind::Open: ++Depth_; break;
        case TLispTokenKind::Close:
            if (Depth_ > 0) --Depth_;
            break;
        default: break;
    }
    LastTokenEndLine_ = token.EndLine;
    FormEndLine_ = token.EndLine;
    if (Depth_ == 0 && token.Kind != TLispTokenKind::Quote) EndForm();
}

void TMatcher::Finish() {
    if (PendingLoader_ != 0) AddLoaderLine(PendingLoader_, PendingIsLoader_);
    PendingLoader_ = 0;
}

TFamilyMatch Match(TInputFile& in, std::span<const std::string> moreLoaderNames, const TPatterns& patterns) {
    TLispTokenizer tokens(in);
    auto matcher = std::make_unique<TMatcher>(patterns, moreLoaderNames);
    TLispToken token;
    bool found = false;
    while (tokens.Next(token)) {
        found = matcher->Take(token) || found;
        // Once a rule holds, on only until a load-line writer's name is known.
        if (found && !matcher->Writer().empty()) break;
    }
    TFamilyMatch& result = matcher->Result;
    if (!result.Found) {
        matcher->Finish();
        return std::move(result);
    }
    auto& lines = result.LoaderLines;
    lines.erase(std::lower_bound(lines.begin(), lines.end(), result.StartLine), lines.end());
    result.MoreLoaderLines = false;
    result.WrittenLoader = matcher->Writer();
    return std::move(result);
}

}  // namespace

TFamilyMatch MatchFamily(TInputFile& in, std::span<const std::string> moreLoaderNames) {
    return Match(in, moreLoaderNames, BuiltInPatterns());
}

TFamilyMatch MatchFamily(TInputFile& in, std::span<const std::string> moreLoaderNames,
                         const TFamilyRuleSet& rules) {
    return Match(in, moreLoaderNames, rules);
}

}  // namespace vantrel
