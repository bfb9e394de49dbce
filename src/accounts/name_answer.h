// What winbind answers when asked about one account name
// (`wbinfo --name-to-sid=NAME`), read as real winbind gives it, and why an
// account is kept on any answer but "no such account". Shared by the
// reconciliation and by pdcctl's dry run, so both read it alike.
#pragma once

#include <cstddef>
#include <cstring>

namespace pdc {

// What the domain says of one account that a listing lacks. Only
// kNoSuchAccount, given while the controller answered right before and
// right after, lets the walk remove an account or make it local.
enum class DomainAnswer {
    kNoSuchAccount,  // winbind's "not found" for that one name
    kStillThere,     // the domain still knows the name
    kNoAnswer,       // the question ran past its deadline, was killed or never ran
    kUnreadable,     // an answer of a shape the walk does not know
    kError,          // winbind reported another error (winbindd down, ...)
    kUnconfirmed,    // the controller did not answer around the question
    kNoMemory,       // the walk could not hold its questions
};

// Why an account was kept, as its event record says it.
inline const char *kept_reason(DomainAnswer answer) noexcept {
    switch (answer) {
    case DomainAnswer::kNoSuchAccount: return "the domain has no such account";
    case DomainAnswer::kStillThere: return "the domain still has it";
    case DomainAnswer::kNoAnswer: return "the domain gave no answer";
    case DomainAnswer::kUnreadable: return "the domain's answer could not be read";
    case DomainAnswer::kError: return "winbind reported an error";
    case DomainAnswer::kUnconfirmed: return "the domain controller did not answer around the question";
    case DomainAnswer::kNoMemory: return "out of memory";
    }
    return "unknown";
}

// Lines of the form "S-1-... SID_WORD (n)", as wbinfo prints a name's SID.
inline bool reads_as_sid_line(const char *text, std::size_t size) noexcept {
    const auto *nl = static_cast<const char *>(std::memchr(text, '\n', size));
    const std::size_t len = nl != nullptr ? static_cast<std::size_t>(nl - text) : size;
    if (len < 4 || std::strncmp(text, "S-1-", 4) != 0) return false;
    const auto *sp = static_cast<const char *>(std::memchr(text, ' ', len));
    if (sp == nullptr) return false;
    const std::size_t rest = len - static_cast<std::size_t>(sp + 1 - text);
    return rest > 4 && std::strncmp(sp + 1, "SID_", 4) == 0 &&
           std::memchr(sp + 1, '\0', rest) == nullptr;
}

// The answer of a question that exited with exit_code and printed out and
// err (each NUL-terminated, its size given apart).
inline DomainAnswer read_name_answer(int exit_code, const char *out, std::size_t out_size,
                                     const char *err, std::size_t err_size) noexcept {
    if (exit_code == 0)
        return reads_as_sid_line(out, out_size) ? DomainAnswer::kStillThere
                                                : DomainAnswer::kUnreadable;
    if (exit_code != 1) return DomainAnswer::kError;
    // winbind's one word for "no such account" stands alone on the first
    // line of its error output (the name, echoed on the next, cannot fake
    // it) and nothing is printed on standard output.
    static constexpr char kNotFound[] = "failed to call wbcLookupName: WBC_ERR_DOMAIN_NOT_FOUND";
    constexpr std::size_t kLen = sizeof kNotFound - 1;
    if (err_size >= kLen && std::memcmp(err, kNotFound, kLen) == 0 &&
        (err_size == kLen || err[kLen] == '\n'))
        return out_size == 0 ? DomainAnswer::kNoSuchAccount : DomainAnswer::kUnreadable;
    if (err_size >= 31 && std::memcmp(err, "failed to call wbcLookupName: ", 30) == 0)
        return DomainAnswer::kError;
    return DomainAnswer::kUnreadable;
}

}  // namespace pdc
