// Taking "root" out of a share's "valid users" in the Samba settings: the
// value's comma-separated fields are walked with the host's field helpers
// and the first field that is root, quoted or not, in any case, goes.
#include <cstdlib>

#include "host/host.h"
#include "base/owners.h"
#include "shares/shares.h"

namespace pdc {
namespace {

constexpr char kValidUsers[] = "valid users";
constexpr char kSeparator = ',';

}  // namespace

void remove_valid_root_in(const char *smb_conf, const char *share) noexcept {
    const int size = Conf_Get_Field(smb_conf, share, kValidUsers, nullptr, 0);
    // Negative: no such setting. 0: no room even for the terminator, so
    // there is no value to read.
    if (size <= 0) return;
    UniqueMalloc<char> value(static_cast<char *>(std::calloc(static_cast<std::size_t>(size), 1)));
    if (!value) return;
    if (Conf_Get_Field(smb_conf, share, kValidUsers, value.get(), size) < 0) return;
    value.get()[size - 1] = '\0';

    // A value of `size` bytes has fewer than `size` separators.
    int match = 0;
    for (int index = 1; index <= size; ++index) {
        char field[NAS_ACCOUNT_SLOT_SIZE] = {};
        if (Get_String_Field(value.get(), index, kSeparator, field, sizeof field) != 0) break;
        field[sizeof field - 1] = '\0';
        (void)trim_chars_from_string(field, '"');
        if (compare_case_string(field, "root") == 0) {
            match = index;
            break;
        }
    }
    if (match == 0) return;
    (void)Remove_String_Field(value.get(), match, kSeparator);
    (void)Conf_Set_Field(smb_conf, share, kValidUsers, value.get());
}

}  // namespace pdc
