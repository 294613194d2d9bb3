/*
 * Reduces an error to the short name a fixture compares with, by taking the errno out of the
 * error's chain and looking it up in a sorted table, with a fallback for each step that finds
 * nothing.
 */
#include "interp/error_names.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace corvin {

namespace {

// Sorted by number for the binary search below.
constexpr std::array<std::pair<uint32_t, std::string_view>, 27> kErrnoNames = {{
    {1, "EPERM"},       {2, "ENOENT"},        {5, "EIO"},       {9, "EBADF"},
    {11, "EAGAIN"},     {13, "EACCES"},       {14, "EFAULT"},   {16, "EBUSY"},
    {17, "EEXIST"},     {18, "EXDEV"},        {20, "ENOTDIR"},  {21, "EISDIR"},
    {22, "EINVAL"},     {26, "ETXTBSY"},      {27, "EFBIG"},    {28, "ENOSPC"},
    {30, "EROFS"},      {31, "EMLINK"},       {34, "ERANGE"},   {36, "ENAMETOOLONG"},
    {37, "ENOLCK"},     {38, "ENOSYS"},       {39, "ENOTEMPTY"}, {40, "ELOOP"},
    {61, "ENODATA"},    {95, "ENOTSUP"},      {122, "EDQUOT"},
}};

// A binary search over a misordered table would miss entries silently, so a misplaced row stops
// the build instead.
static_assert(std::ranges::is_sorted(kErrnoNames, {}, &std::pair<uint32_t, std::string_view>::first));

}  // namespace

std::string_view ErrnoName(uint32_t number) {
  // lower_bound gives the first entry not below number: 3 lands on 5, "EIO", so equality must
  // still be checked.
  auto it = std::ranges::lower_bound(kErrnoNames, number, {},
                                     &std::pair<uint32_t, std::string_view>::first);
  if (it != kErrnoNames.end() && it->first == number) return it->second;
  return {};
}

std::optional<Errno> errAs(const Error& err) { return FindErrno(err); }

std::string werrno(const Error* err) {
  if (err == nullptr) return "";
  std::optional<Errno> e = errAs(*err);
  if (!e) return "EIO";
  std::string_view name = ErrnoName(e->number);
  if (!name.empty()) return std::string(name);
  // For example, 41 falls between table entries and becomes "E41".
  return fmt::format("E{}", e->number);
}

}  // namespace corvin
