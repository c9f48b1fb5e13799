#include "proxycore/integrity_win.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <array>
#include <cstring>

#include "base/file_util.h"
#include "base/win_util.h"

namespace lodestel::proxycore::internal {

namespace {

// Anything that changes what the object holds or who may change it. Attribute and extended
// attribute writes are left out: they cannot swap the content.
constexpr ACCESS_MASK kReplaceRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                       DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                       GENERIC_ALL | MAXIMUM_ALLOWED;

bool IsSystemAccount(PSID sid) {
  if (::IsWellKnownSid(sid, WinLocalSystemSid) ||
      ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
    return true;
  }
  // NT SERVICE\TrustedInstaller, which owns the system's own program folders.
  static constexpr std::array<DWORD, 5> kTrustedInstaller = {956008885u, 3418522649u, 1831038044u,
                                                             1853292631u, 2271478464u};
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID ti = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 6, SECURITY_SERVICE_ID_BASE_RID, kTrustedInstaller[0],
                                  kTrustedInstaller[1], kTrustedInstaller[2], kTrustedInstaller[3],
                                  kTrustedInstaller[4], 0, 0, &ti)) {
    return false;
  }
  const bool same = ::EqualSid(sid, ti) != 0;
  ::FreeSid(ti);
  return same;
}

bool IsTrusted(PSID sid, const std::string& user) {
  if (::GetLengthSid(sid) == user.size() && std::memcmp(sid, user.data(), user.size()) == 0) {
    return true;
  }
  // OWNER RIGHTS stands for the owner, already required to be trusted.
  return IsSystemAccount(sid) || ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

}  // namespace

Status CheckAccessRules(std::string_view what, const void* owner, const void* dacl,
                        const std::string& user) {
  const std::string name(what);
  PSID owner_sid = const_cast<void*>(owner);
  auto* acl = static_cast<ACL*>(const_cast<void*>(dacl));
  // No owner or no access list at all (a FAT or exFAT drive has neither) lets everyone do
  // everything.
  if (owner_sid == nullptr || acl == nullptr) return Fail(name + " is writable by other users");
  if (!::IsValidSid(owner_sid) || !IsTrusted(owner_sid, user)) {
    return Fail(name + " belongs to another user");
  }
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(acl, i, &raw)) return Fail(name + ": unreadable access list");
    const auto* header = static_cast<ACE_HEADER*>(raw);
    // Deny entries only take rights away; inherit-only ones apply to the children, which are
    // checked on their own.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    ACCESS_MASK mask = 0;
    PSID sid = nullptr;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE: {
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        mask = ace->Mask;
        sid = &ace->SidStart;
        break;
      }
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        auto* ace = static_cast<ACCESS_ALLOWED_CALLBACK_ACE*>(raw);
        mask = ace->Mask;
        sid = &ace->SidStart;
        break;
      }
      default:
        continue;
    }
    if ((mask & kReplaceRights) != 0 && !IsTrusted(sid, user)) {
      return Fail(name + " is writable by other users");
    }
  }
  return Ok();
}

Status CheckNobodyElseCanReplace(const std::filesystem::path& p) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &sd);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return Ok();
  if (rc != ERROR_SUCCESS) {
    return Fail(PathToUtf8(p) + ": cannot read its access rules: " + Win32ErrorText(rc));
  }
  static const Result<std::string> user = ProcessUserSid(::GetCurrentProcess());
  Status st = user ? CheckAccessRules(PathToUtf8(p), owner, dacl, *user)
                   : Status(Fail("cannot tell who runs this program: " + user.error().message()));
  ::LocalFree(sd);
  return st;
}

}  // namespace lodestel::proxycore::internal
