// Core binaries: the search, the integrity check, and first-run provisioning against loopback
// mirrors serving a signed release manifest and real ZIP archives.
#include <gtest/gtest.h>
#include <httplib.h>
#ifdef _WIN32
// After httplib.h, which brings winsock2.h before windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif
#include <zip.h>

#include <thread>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "proxycore/integrity.h"
#ifdef _WIN32
#include "base/win_util.h"
#include "proxycore/integrity_win.h"
#endif
#include "proxycore/provisioning.h"
#include "test_support.h"
#include "testmirror/test_mirror.h"

namespace lodestel::proxycore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;
using testmirror::MirrorOptions;
using testmirror::Reply;
using testmirror::SignatureMode;
using testmirror::TestMirror;

// Every failure from VerifyBinarySHA256 must begin with this text followed by ": ", so the
// expected messages below are built on top of it.
const std::string kIntegrity(kIntegrityErrorText);

// The bundle's names on this system ("sing-box", "bin/sing-box", "linux_zip"; "sing-box.exe",
// "windows_zip" on Windows) and the other system's, which must never be taken for ours.
const std::string kCore(kCoreBundle.core);
const std::string kSecond(kCoreBundle.second);
// The archive path the extractor must find: "bin/" plus this platform's core name. It also appears
// word for word in the "not found" and "missing from the archive" messages.
const std::string kBinCore = std::string(kCoreBundle.bin_dir) + "/" + kCore;
const std::string kManifestName(kCoreBundle.hash_manifest);
const std::string kZipKey(kCoreBundle.zip_key);
const std::string kZipNameKey(kCoreBundle.zip_name_key);
const std::string kZipShaKey(kCoreBundle.zip_sha256_key);
const std::string kDataRootEnv(kCoreBundle.data_root_env);
#ifdef _WIN32
// These are the literal names of the other platform's bundle. Tests put them into archives and
// release manifests to show that only this platform's keys and file names are honoured.
const std::string kOtherCore = "sing-box";
const std::string kOtherZipNameKey = "linux_zip_name";
const std::string kOtherZipShaKey = "linux_zip_sha256";
#else
const std::string kOtherCore = "sing-box.exe";
const std::string kOtherZipNameKey = "windows_zip_name";
const std::string kOtherZipShaKey = "windows_zip_sha256";
#endif

// Each part of `name` begun with a capital ("Sing-Box", "Sing-Box.Exe"), and all in capitals.
std::string Capitalised(std::string name) {
  // start is true at the beginning and right after each '-' or '.', so it marks the character that
  // begins a part.
  bool start = true;
  for (char& c : name) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // start is updated after the possible change, so only the letter following a separator is
    // raised. The separator itself is not a letter and stays, and capitals already present are
    // left alone.
    start = c == '-' || c == '.';
  }
  return name;
}
std::string Upper(std::string name) {
  // The cast to unsigned char stops bytes above 127 from reaching toupper as negative values,
  // which the C library does not allow.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Builds a mirror reply that defaults to status 200 with a valid signature. Only failing cases
// then need to name a status or a signature mode.
Reply Answer(std::string body, int status = 200, SignatureMode sig = SignatureMode::kValid) {
  Reply r;
  r.body = std::move(body);
  r.status = status;
  r.signature = sig;
  return r;
}
// This is the prefix the top-level download puts before the inner error. Most provisioning
// expectations are this text followed by the inner step's own wording.
const std::string kLoadFailed = "не удалось загрузить ядро VPN: ";

// One archive entry. A directory entry carries no data and is added through zip_dir_add instead of
// as a file.
struct ZipEntry {
  std::string name;
  std::string data;
  bool directory = false;
};

// A real ZIP archive built with libzip; entry names are stored exactly as given.
std::string MakeZip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  fs::path path = dir.path() / "a.zip";
  int err = 0;
  // ZIP_TRUNCATE starts from an empty archive even if the path already exists. EXPECT is used
  // instead of ASSERT throughout because gtest's ASSERT macros only work in functions returning
  // void.
  zip_t* za = zip_open(PathToUtf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const ZipEntry& e : entries) {
    if (e.directory) {
      // ZIP_FL_ENC_RAW stores names byte for byte. Backslashes, "./", "../", leading slashes and
      // capitals therefore reach the extractor exactly as the test wrote them.
      EXPECT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW), 0) << e.name;
      continue;
    }
    // With freep 0, libzip neither frees nor copies the buffer up front and reads it only when the
    // archive is closed. e.data must therefore outlive zip_close, and the caller's entries vector
    // does.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    EXPECT_GE(zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW), 0) << e.name;
  }
  // zip_close is what writes the archive to disk. Only after it can the file be read back and
  // returned as the body a mirror serves.
  EXPECT_EQ(zip_close(za), 0);
  return ReadTextFile(path);
}

// The literal is split after "\x7f" because a hex escape swallows every following hex digit, and
// the "E" and "F" would otherwise join the escape. The trailing control bytes keep the content
// from being plain text.
const std::string kCoreBytes =
    "\x7f"
    "ELF fake core binary \x01\x02\x03";
const std::string kXrayBytes = "xray bytes";

// Returns the hash as lowercase hex. Tests pass it through Upper() and add blanks to check that
// hash comparison ignores case and surrounding whitespace.
std::string Sha(std::string_view s) { return crypto::Sha256Hex(s); }

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload turns a missing or unreadable directory into an empty list instead of
  // an exception. "Holds nothing" checks therefore also pass when the directory does not exist.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  // Sorting makes the comparisons independent of the order in which the file system lists entries.
  std::sort(names.begin(), names.end());
  return names;
}

// File modes exist on POSIX systems only; Windows archives and folders carry none.
#ifndef _WIN32
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits, so
  // the result compares directly with octal literals such as 0755 or 0600.
  return st.st_mode & 07777;
}
#define EXPECT_MODE(path, mode) EXPECT_EQ(ModeOf(path), mode)
#else
// Without POSIX modes the macro only checks that the path exists, and the expected mode is
// ignored.
#define EXPECT_MODE(path, mode) EXPECT_TRUE(fs::exists(path))
#endif

// Runs the test in another current directory (which the search must ignore).
class ScopedCwd {
 public:
  // old_ is set before the directory changes, so the destructor returns to where the test began.
  // The target is created first because current_path fails on a missing directory.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// ---------------------------------------------------------------------------------------------
// VerifyBinarySHA256

class VerifyTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory with the binary and its manifest side by side.
  fs::path Bin() const { return dir_.path() / kCore; }
  fs::path Manifest() const { return dir_.path() / kManifestName; }
  TempDir dir_;
};

TEST_F(VerifyTest, AcceptsTheRecordedHashWhateverItsCaseAndBlanks) {
  WriteTextFile(Bin(), kCoreBytes);
  const std::string upper = Upper(Sha(kCoreBytes));
  // The first entry is the plain lowercase hash. The second is the same hash in capitals, with a
  // leading space and tab and a trailing newline, so verification must trim the entry and compare
  // without regard to case.
  for (const std::string& entry : {Sha(kCoreBytes), " \t" + upper + "\n"}) {
    // The bogus "00" entry for the second executable does not stop acceptance. Only the entry
    // named after the binary being checked decides the result.
    WriteTextFile(Manifest(), json{{kCore, entry}, {kSecond, "00"}}.dump());
    auto st = VerifyBinarySHA256(Bin(), Manifest());
    EXPECT_TRUE(st) << entry << ": " << st.error().message();
  }
}

TEST_F(VerifyTest, EveryFailureWrapsTheIntegrityError) {
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // nullopt: no manifest file
    bool binary;
    std::string want;  // the text after "<integrity>: "
  };
#ifdef _WIN32
  // The manifest is read through the system's own file calls and worded by them.
  const std::string kNoFile = "File not found";
#else
  const std::string kNoFile = "No such file or directory";
#endif
  // Paths appear inside messages in their UTF-8 form, so the expectations are built from
  // PathToUtf8 of the same paths.
  const std::string m = PathToUtf8(Manifest());
  const std::string b = PathToUtf8(Bin());
  const std::vector<Case> cases = {
      {"no manifest", std::nullopt, true,
       "cannot read manifest " + m + ": open " + m + ": " + kNoFile},
      {"manifest not JSON", "{not json", true, "invalid manifest JSON: "},
      {"manifest not an object", json::array({kCore}).dump(), true, "invalid manifest JSON: "},
      {"value not a text", json{{kCore, 5}}.dump(), true, "invalid manifest JSON: "},
      {"no entry", json{{kSecond, "ab"}}.dump(), true, "missing hash entry for " + kCore},
      {"blank entry", json{{kCore, "  "}}.dump(), true, "missing hash entry for " + kCore},
      {"no binary", json{{kCore, Sha(kCoreBytes)}}.dump(), false,
       "open " + b + ": No such file or directory"},
      {"mismatch", json{{kCore, Sha("other")}}.dump(), true, kCore + " hash mismatch"},
      {"entry is a prefix of the hash", json{{kCore, Sha(kCoreBytes).substr(0, 63)}}.dump(), true,
       kCore + " hash mismatch"},
  };
  // Each case rebuilds both files from nothing. fs::remove on a path that is already gone simply
  // returns false, so the leftovers of one case cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Manifest());
    fs::remove(Bin());
    if (c.manifest) WriteTextFile(Manifest(), *c.manifest);
    if (c.binary) WriteTextFile(Bin(), kCoreBytes);
    auto st = VerifyBinarySHA256(Bin(), Manifest());
    ASSERT_FALSE(st);
    const std::string& msg = st.error().message();
    // Only the start of the message is compared because JSON parse errors append the parser's own
    // wording after "invalid manifest JSON: ". The last two cases show that a full-length match is
    // required, since a 63-character prefix of the hash is a mismatch.
    EXPECT_TRUE(StartsWith(msg, kIntegrity + ": " + c.want)) << msg;
    EXPECT_TRUE(IsIntegrityError(st.error()));
    // Still recognisable once the caller adds its own words.
    Error outer = Error::Wrap("Ошибка запуска ядра: " + msg, st.error());
    EXPECT_TRUE(IsIntegrityError(outer));
  }
  EXPECT_FALSE(IsIntegrityError(Error("winsys: binary SHA-256 integrity verification failed")))
      << "recognised by kind, not by wording";
  // IntegrityError() carries this fixed wording. A plain Error with the same words is still not
  // recognised, as the check just above shows.
  EXPECT_EQ(IntegrityError().message(), "winsys: binary SHA-256 integrity verification failed");
}

// A correct hash is refused when another account could swap the file between the check and the
// start: a folder or binary open to writes by others, also behind a link.
#ifdef _WIN32
// The SDDL name of the account running the test.
std::string MySidText() {
  // If the SID cannot be read, an empty string comes back, and the caller's
  // ASSERT_FALSE(me.empty()) stops the test.
  auto sid = ProcessUserSid(::GetCurrentProcess());
  EXPECT_TRUE(sid) << sid.error().message();
  if (!sid) return "";
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(sid->data(), &text));
  // ConvertSidToStringSidW allocates the text for the caller. It is copied into a UTF-8 string
  // before LocalFree releases it, and freeing a null pointer is harmless.
  std::string out = text != nullptr ? WideToUtf8(text) : "";
  ::LocalFree(text);
  return out;
}

// Owns a security descriptor parsed from SDDL and released with LocalFree. Owner() and Dacl()
// return pointers into that memory, so they are valid only while the object lives.
struct SecurityDescriptor {
  explicit SecurityDescriptor(const std::string& sddl) {
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        Utf8ToWide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
        << sddl;
  }
  ~SecurityDescriptor() { ::LocalFree(sd); }
  PSID Owner() const {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    return owner;
  }
  PACL Dacl() const {
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    // When the descriptor has no DACL part, present stays FALSE and nullptr stands for "no access
    // list at all".
    return present ? dacl : nullptr;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
};

TEST(AccessRulesTest, OnlyThisUserAndTheSystemMayReplace) {
  const std::string me = MySidText();
  ASSERT_FALSE(me.empty());
  auto user = ProcessUserSid(::GetCurrentProcess());
  ASSERT_TRUE(user);
  // An allow-everything rule for the running account. Most cases start from it, so the one extra
  // rule appended is the only difference under test.
  const std::string mine = "(A;;FA;;;" + me + ")";
  struct Case {
    const char* what;
    std::string owner;  // SDDL after "O:"; empty: no owner
    std::string dacl;   // SDDL after "D:"; empty: no access list at all
    std::string want;   // empty: accepted
  };
  // Accepted cases: private rules, owners SYSTEM or administrators, rules that only read, run or
  // touch attributes, inherit-only rules, deny rules, and the owner-rights entry. Refused cases:
  // any rule letting another account write, add, delete or rewrite permissions; an owner who is
  // another user; or no DACL at all.
  const Case cases[] = {
      {"private", me, "P" + mine, ""},
      {"the system's own folder", "BA", "P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", ""},
      {"owned by SYSTEM", "SY", mine, ""},
      {"owned by another user", "S-1-5-21-1-2-3-1001", mine, "belongs to another user"},
      {"readable and runnable by everyone", me, mine + "(A;;0x1200a9;;;WD)", ""},
      {"everyone may do anything", me, mine + "(A;;FA;;;WD)", "is writable by other users"},
      {"users may add files", me, mine + "(A;;0x2;;;BU)", "is writable by other users"},
      {"signed-in users may delete", me, mine + "(A;;SD;;;AU)", "is writable by other users"},
      {"everyone may rewrite the rules", me, mine + "(A;;WD;;;WD)", "is writable by other users"},
      {"generic write for users", me, mine + "(A;;GW;;;BU)", "is writable by other users"},
      {"attributes only", me, mine + "(A;;0x100;;;WD)", ""},
      // The usual rule of a folder made at the top of a drive, meant for what is made inside.
      {"inherit-only rule", me, mine + "(A;OICIIO;FA;;;AU)", ""},
      {"denied to everyone", me, mine + "(D;;FA;;;WD)", ""},
      {"the owner's rights", me, mine + "(A;;FA;;;OW)", ""},
      {"no access list", me, "", "is writable by other users"},
      // What a FAT or exFAT drive reports.
      {"no owner and no access list", "", "", "is writable by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The test hands nullptr itself for an empty owner or DACL, instead of relying on how the
    // descriptor parses "D:" with nothing after it.
    SecurityDescriptor sd((c.owner.empty() ? "" : "O:" + c.owner) + "D:" + c.dacl);
    Status st = internal::CheckAccessRules("C:\\x", c.owner.empty() ? nullptr : sd.Owner(),
                                           c.dacl.empty() ? nullptr : sd.Dacl(), *user);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // The reason comes after the path that was passed in, separated by one space.
      EXPECT_EQ(st.error().message(), "C:\\x " + c.want);
    }
  }
}

// The rules as the file system keeps them: opened to everyone through the system's own call.
TEST_F(VerifyTest, ABinaryOthersCouldReplaceIsRefused) {
  struct Case {
    const char* what;
    bool open_folder, open_binary;
  };
  const Case cases[] = {
      {"private", false, false},
      {"folder open to everyone", true, false},
      {"binary open to everyone", false, true},
  };
  // The open DACL grants the test account and Everyone full access. SetNamedSecurityInfoW below
  // puts it on the folder, the binary, or neither, as each case says.
  SecurityDescriptor open("D:(A;;FA;;;" + MySidText() + ")(A;;FA;;;WD)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path run = root.path() / "bin";
    fs::create_directories(run);
    WriteTextFile(run / kCore, kCoreBytes);
    WriteTextFile(run / kManifestName, json{{kCore, Sha(kCoreBytes)}}.dump());
    // Each pair holds a flag and a copy of the path, so the same call serves both the folder and
    // the binary.
    for (auto [on, p] : {std::pair{c.open_folder, run}, std::pair{c.open_binary, run / kCore}}) {
      if (!on) continue;
      ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(p.c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, open.Dacl(),
                                        nullptr),
                static_cast<DWORD>(ERROR_SUCCESS));
    }
    auto st = VerifyBinarySHA256(run / kCore, run / kManifestName);
    if (!c.open_folder && !c.open_binary) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsIntegrityError(st.error()));
    // When the folder is open, the folder is the path named in the error; otherwise the binary is.
    const fs::path named = c.open_folder ? run : run / kCore;
    EXPECT_EQ(st.error().message(),
              kIntegrity + ": " + PathToUtf8(named) + " is writable by other users");
  }
}
#else
TEST_F(VerifyTest, ABinaryOthersCouldReplaceIsRefused) {
  struct Case {
    const char* what;
    fs::perms folder;
    fs::perms binary;
    bool through_link;
    std::string want;  // empty: accepted
  };
  const fs::perms rwx = fs::perms::owner_all;
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  // Read and run rights for group and others pass. Any write bit for others or the group on the
  // folder or the binary fails. The sticky bit does not excuse an open folder, and a symlink does
  // not hide an open folder behind it.
  const Case cases[] = {
      {"private", rwx, rw, false, ""},
      {"readable by all",
       rwx | fs::perms::group_read | fs::perms::others_read | fs::perms::group_exec |
           fs::perms::others_exec,
       rw | fs::perms::others_read, false, ""},
      {"folder writable by others", rwx | fs::perms::others_all, rw, false,
       "is writable by other users"},
      {"folder writable by group", rwx | fs::perms::group_write, rw, false,
       "is writable by other users"},
      {"folder sticky and open like /tmp", rwx | fs::perms::others_all | fs::perms::sticky_bit, rw,
       false, "is writable by other users"},
      {"binary writable by others", rwx, rw | fs::perms::others_write, false,
       "is writable by other users"},
      {"link into an open folder", rwx | fs::perms::others_all, rw, true,
       "is writable by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path run = root.path() / "bin";
    // In the link case the binary really lives in store, and run holds only a symlink to it. The
    // modes under test are therefore set on the folder the link leads to.
    const fs::path store = c.through_link ? root.path() / "store" : run;
    fs::create_directories(run);
    fs::create_directories(store);
    // Literal POSIX names are used here because this branch is only built off Windows.
    WriteTextFile(store / "sing-box", kCoreBytes);
    if (c.through_link) fs::create_symlink(store / "sing-box", run / "sing-box");
    WriteTextFile(run / "bin_hashes.json", json{{"sing-box", Sha(kCoreBytes)}}.dump());
    // fs::permissions follows symlinks, so in the link case the binary's mode lands on the real
    // file in store.
    fs::permissions(store, c.folder);
    fs::permissions(store / "sing-box", c.binary);
    auto st = VerifyBinarySHA256(run / "sing-box", run / "bin_hashes.json");
    // The folder is put back to owner-only right after the check, before any assertion can end the
    // case early.
    fs::permissions(store, rwx);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsIntegrityError(st.error()));
    // Only the reason is matched, because the path named in the message varies with the case.
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
}
#endif

TEST_F(VerifyTest, DirectoryInPlaceOfTheBinaryFailsTheHashStep) {
  fs::create_directories(Bin());
  // This is the SHA-256 of an empty string, so the manifest and its entry are well formed and only
  // reading the binary can fail.
  WriteTextFile(Manifest(), json{{kCore, Sha("")}}.dump());
  auto st = VerifyBinarySHA256(Bin(), Manifest());
  ASSERT_FALSE(st);
#ifdef _WIN32
  // Windows refuses to open a folder as a file.
  EXPECT_EQ(st.error().message(),
            kIntegrity + ": open " + PathToUtf8(Bin()) + ": Permission denied");
#else
  // On POSIX a directory can be opened, but reading it for the hash fails with "Is a directory".
  // The failure is therefore reported under "hash" instead of "open".
  EXPECT_EQ(st.error().message(), kIntegrity + ": hash " + Bin().string() + ": Is a directory");
#endif
}

// ---------------------------------------------------------------------------------------------
// resolveCoreBinaries

class SearchTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the temporary root, then the data-root variable
  // pointing into it, then the working directory moved into root/cwd. Destruction runs backwards,
  // so the old directory is restored before the root is removed.
  SearchTest()
      : data_env_(kDataRootEnv, PathToUtf8(root_.path() / "data")), cwd_(root_.path() / "cwd") {}

  // The executable file is never created. Only its folder matters, since "bin" beside it is the
  // first candidate.
  CoreSearch Search() const {
    return {.executable_path = PathToUtf8(root_.path() / "app" / "lodestel"),
            .runtime_dir = PathToUtf8(root_.path() / "state" / "runtime")};
  }
  void PutCore(const fs::path& bin_dir) { WriteTextFile(bin_dir / kCore, kCoreBytes); }

  TempDir root_;
  ScopedEnv data_env_;
  ScopedCwd cwd_;
};

TEST_F(SearchTest, CandidatesInOrder) {
  const fs::path r = root_.path();
  // Candidates in order: bin beside the executable, bin inside the runtime directory, bin beside
  // the runtime directory, and finally Lodestel/bin under the data root.
  std::vector<fs::path> want = {r / "app/bin", r / "state/runtime/bin", r / "state/bin",
                                r / "data/Lodestel/bin"};
  EXPECT_EQ(CoreSearchDirs(Search()), want);

  // Unknown executable and runtime: only the data root remains, never the current directory.
  EXPECT_EQ(CoreSearchDirs({}), (std::vector<fs::path>{r / "data/Lodestel/bin"}));

  // A blank data root counts as unset: on Linux ~/.local/share takes its place, on Windows
  // nothing does.
  ScopedEnv blank(kDataRootEnv, "  ");
  // HOME is pointed into the temporary root so the fallback path can be predicted.
  ScopedEnv home("HOME", PathToUtf8(r / "home"));
#ifdef _WIN32
  EXPECT_EQ(CoreSearchDirs({}), std::vector<fs::path>{});
#else
  // Only the first candidate is checked; it comes from HOME because the data-root variable is
  // blank.
  EXPECT_EQ(CoreSearchDirs({})[0], r / "home/.local/share/Lodestel/bin");
#endif
}

TEST_F(SearchTest, FirstCandidateWithTheCoreWinsAndDirectoriesAreSkipped) {
  const fs::path r = root_.path();
  auto found = resolveCoreBinaries(Search());
  ASSERT_FALSE(found);
  // With no core anywhere, the error names the expected bin/core path.
  EXPECT_EQ(found.error().message(), "не найден " + kBinCore + " рядом с программой");

  // A core (with its manifest) in "bin" under the current directory is never picked.
  PutCore(r / "cwd/bin");
  WriteTextFile(r / "cwd/bin" / kManifestName, "{}");
  EXPECT_FALSE(resolveCoreBinaries(Search()));

  // Each core placed in an earlier candidate takes over from the later ones, which the following
  // steps show one by one.
  PutCore(r / "data/Lodestel/bin");
  found = resolveCoreBinaries(Search());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->executable, r / "data/Lodestel/bin" / kCore);
  EXPECT_EQ(found->manifest, r / "data/Lodestel/bin" / kManifestName)
      << "named even though it is absent";
  PutCore(r / "state/bin");
  EXPECT_EQ(resolveCoreBinaries(Search())->executable, r / "state/bin" / kCore);
  PutCore(r / "state/runtime/bin");
  EXPECT_EQ(resolveCoreBinaries(Search())->executable, r / "state/runtime/bin" / kCore);

  // A directory named like the core beside the executable does not count.
  fs::create_directories(r / "app/bin" / kCore);
  // The directory named like the core is skipped, and the search falls through to the runtime
  // candidate.
  EXPECT_EQ(resolveCoreBinaries(Search())->executable, r / "state/runtime/bin" / kCore);
  fs::remove(r / "app/bin" / kCore);
  PutCore(r / "app/bin");
  EXPECT_EQ(resolveCoreBinaries(Search())->executable, r / "app/bin" / kCore);
}

// ---------------------------------------------------------------------------------------------
// Provisioning against loopback mirrors

MirrorOptions WithKey(const testmirror::SigningKey& key) {
  MirrorOptions o;
  o.key = key;
  return o;
}

class ProvisionTest : public ::testing::Test {
 protected:
  ProvisionTest()
      : key_(testmirror::SigningKey::Generate()), m1_(WithKey(key_)), m2_(WithKey(key_)) {
    net::ClientOptions o;
    o.timeout = 30s;
    // The client is shared so that ProvisioningOptions can hold the same instance the direct calls
    // use.
    client_ = std::make_shared<net::HttpClient>(o);
  }

  fs::path Runtime() const { return runtime_.path(); }
  fs::path Bin() const { return runtime_.path() / "bin"; }

  void Publish(TestMirror& m, const json& latest, const std::string& archive_path,
               std::string archive) {
    // latest.json is always served under /releases/, and relative archive names are resolved
    // against that folder.
    m.Set("/releases/latest.json", Answer(latest.dump()));
    m.Set(archive_path, Answer(std::move(archive)));
  }

  Status Download(std::vector<std::string> mirrors) {
    // Download temporaries go into the runtime directory, while the extracted files go into bin
    // inside it.
    return downloadAndExtractCoreBinaries(net::Context::Background(), mirrors, *client_, Runtime(),
                                          Bin(), key_.PublicKeySpkiB64());
  }

  // No temporary file of the archive or of an entry survives.
  void ExpectNoTemporaries() {
    // Any dot-named file in either folder counts as a leftover, because the download and
    // extraction temporaries are given such names.
    for (const fs::path& d : {Runtime(), Bin()}) {
      for (const std::string& name : FilesIn(d)) {
        EXPECT_FALSE(StartsWith(name, ".")) << "left behind: " << (d / name);
      }
    }
  }

  TempDir runtime_;
  testmirror::SigningKey key_;
  TestMirror m1_, m2_;
  std::shared_ptr<net::HttpClient> client_;  // after the mirrors: dropped first
};

// Builds the downloads entry for this platform's key. The "x.zip" file name is never served, so a
// pass shows that the url wins over file_name.
json PreferredManifest(const std::string& url, const std::string& sha) {
  return json{{"version", "3.5.4"},
              {"downloads", {{kZipKey, {{"file_name", "x.zip"}, {"url", url}, {"sha256", sha}}}}}};
}

TEST_F(ProvisionTest, ManifestVariantsLeadToTheArchive) {
  const std::string zip = MakeZip({{kBinCore, kCoreBytes}});
  const std::string upper = Upper(Sha(zip));

  struct Case {
    const char* what;
    json latest;
    std::string served_at;       // path on the first mirror holding the archive
    TestMirror* archive_mirror;  // where the archive lives
  };
  // Case 2: without downloads, the trimmed top-level name is fetched beside latest.json, and the
  // other platform's key is ignored. Case 3: a downloads file_name without a url beats the
  // top-level name, while the hash still falls back to the top-level key. Case 4: an absolute URL
  // to the second mirror is fetched there as given. Case 5: the hash is trimmed and compared
  // case-insensitively.
  std::vector<Case> cases = {
      {"preferred keys, path URL", PreferredManifest("/files/core-1.zip", Sha(zip)),
       "/files/core-1.zip", &m1_},
      {"only the top-level name and hash",
       json{{kZipNameKey, " core-2.zip "}, {kZipShaKey, Sha(zip)}, {kOtherZipNameKey, "wrong.zip"}},
       "/releases/core-2.zip", &m1_},
      {"file name without URL, hash from the fallback",
       json{{"downloads", {{kZipKey, {{"file_name", "core-3.zip"}}}}},
            {kZipNameKey, "not-this.zip"},
            {kZipShaKey, Sha(zip)}},
       "/releases/core-3.zip", &m1_},
      {"absolute URL used unchanged", PreferredManifest(m2_.BaseUrl() + "/abs/core-4.zip", upper),
       "/abs/core-4.zip", &m2_},
      {"upper-case hash with blanks", PreferredManifest("/files/core-5.zip", "  " + upper + "\n"),
       "/files/core-5.zip", &m1_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // bin is removed so every case must install again instead of finding the previous core.
    fs::remove_all(Bin());
    m1_.Set("/releases/latest.json", Answer(c.latest.dump()));
    c.archive_mirror->Set(c.served_at, Answer(zip));

    // A trailing "/" and blanks around the mirror are cut before the path is added.
    auto st = Download({" " + m1_.BaseUrl() + "/ "});
    ASSERT_TRUE(st) << st.error().message();
    // Each case serves its archive at its own path, so a count of one means exactly one fetch in
    // this case.
    EXPECT_EQ(c.archive_mirror->Count(c.served_at), 1);
    EXPECT_EQ(ReadTextFile(Bin() / kCore), kCoreBytes);
    EXPECT_MODE(Bin() / kCore, 0755u);
    // The manifest written during provisioning must verify the core that was just extracted.
    EXPECT_TRUE(VerifyBinarySHA256(Bin() / kCore, Bin() / kManifestName));
    ExpectNoTemporaries();
  }
}

TEST_F(ProvisionTest, EntryNamesAreMatchedLooselyAndNeverBecomePaths) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::optional<std::string> core;  // expected content of the core; nullopt: missing
  };
  // Matching ignores case, treats a backslash as a slash, and drops one leading "./". Only an
  // entry exactly at bin/<core> counts; root copies, nested copies, the other platform's name, a
  // directory entry and traversal names never do. Traversal names are neither matched nor written
  // as paths.
  const std::vector<Case> cases = {
      {"backslashes", {{"bin\\" + kCore, kCoreBytes}}, kCoreBytes},
      {"capitals", {{"BIN/" + Capitalised(kCore), kCoreBytes}}, kCoreBytes},
      {"leading ./", {{"./" + kBinCore, kCoreBytes}}, kCoreBytes},
      {"all at once, with a directory entry",
       {{"bin/", "", true}, {".\\BIN\\" + Upper(kCore), kCoreBytes}},
       kCoreBytes},
      {"copies in a sub-folder and at the root are ignored",
       {{kCore, "root copy"},
        {"bin/linux/" + kCore, "nested copy"},
        {kBinCore, kCoreBytes},
        {"core/" + kBinCore, "deeper copy"}},
       kCoreBytes},
      {"only ignored copies", {{kCore, "root copy"}, {"bin/x/" + kCore, "nested"}}, std::nullopt},
      {"only one leading ./ is removed", {{"././" + kBinCore, kCoreBytes}}, std::nullopt},
      {"the other system's name is not this system's core",
       {{"bin/" + kOtherCore, kCoreBytes}},
       std::nullopt},
      {"a directory entry named like the core", {{kBinCore + "/", "", true}}, std::nullopt},
      {"traversal names",
       {{"../" + kBinCore, "escape"},
        {"bin/../../" + kCore, "escape"},
        {"/" + kBinCore, "absolute"}},
       std::nullopt},
  };
  // The counter gives every case its own archive path, so a stale archive from an earlier case
  // cannot be served.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The runtime directory starts empty in every case, so the file listings below reflect only
    // this download.
    fs::remove_all(Runtime());
    fs::create_directories(Runtime());
    const std::string zip = MakeZip(c.entries);
    const std::string path = "/releases/core-" + std::to_string(++n) + ".zip";
    Publish(m1_, PreferredManifest(path, Sha(zip)), path, zip);

    auto st = Download({m1_.BaseUrl()});
    if (c.core) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(ReadTextFile(Bin() / kCore), *c.core);
      // Only the core and the generated manifest land in bin; the ignored copies are not extracted
      // beside them.
      EXPECT_EQ(FilesIn(Bin()), (std::vector<std::string>{kManifestName, kCore}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), kLoadFailed + "в архиве отсутствует " + kBinCore);
      // On failure bin exists but stays empty, as the listing of the runtime directory confirms.
      EXPECT_EQ(FilesIn(Bin()), std::vector<std::string>{});
    }
    // Nothing was written anywhere but the bin directory.
    EXPECT_EQ(FilesIn(Runtime()), std::vector<std::string>{"bin"});
    // A traversal entry would land beside the runtime directory, so nothing named like the core
    // may appear there.
    EXPECT_FALSE(fs::exists(Runtime().parent_path() / kCore));
  }
}

TEST_F(ProvisionTest, GeneratedManifestHashesBothExecutablesInKeyOrder) {
  // readme.txt sits at the archive root and is not extracted, as the final listing shows. Both
  // executables are under bin/.
  const std::string zip =
      MakeZip({{"bin/" + kSecond, kXrayBytes}, {"readme.txt", "hi"}, {kBinCore, kCoreBytes}});
  Publish(m1_, PreferredManifest("/r/c.zip", Sha(zip)), "/r/c.zip", zip);
  ASSERT_TRUE(Download({m1_.BaseUrl()}));

  // The text must match exactly: two-space indent, the core's entry first, then the second
  // executable's, and no trailing newline.
  EXPECT_EQ(ReadTextFile(Bin() / kManifestName), "{\n  \"" + kCore + "\": \"" + Sha(kCoreBytes) +
                                                     "\",\n  \"" + kSecond + "\": \"" +
                                                     Sha(kXrayBytes) + "\"\n}");
  // The manifest is owner-only, while the executables are runnable by all.
  EXPECT_MODE(Bin() / kManifestName, 0600u);
  EXPECT_MODE(Bin() / kSecond, 0755u);
  EXPECT_EQ(FilesIn(Bin()), (std::vector<std::string>{kManifestName, kCore, kSecond}));
  ExpectNoTemporaries();
}

TEST_F(ProvisionTest, ArchiveStepCreatesAMissingDestination) {
  const std::string zip = MakeZip({{kBinCore, kCoreBytes}});
  m1_.Set("/r/c.zip", Answer(zip));
  const fs::path dest = Runtime() / "new" / "bin";
  // The arguments are the archive URL, its expected hash, the folder for the temporary download,
  // and the destination folder.
  auto st = downloadAndExtractZip(net::Context::Background(), *client_, m1_.BaseUrl() + "/r/c.zip",
                                  Sha(zip), Runtime() / "rt", dest);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadTextFile(dest / kCore), kCoreBytes);
  // Both missing levels are created, and the destination gets owner-only mode.
  EXPECT_MODE(dest, 0700u);
  EXPECT_EQ(FilesIn(Runtime() / "rt"), std::vector<std::string>{}) << "archive file removed";
}

TEST_F(ProvisionTest, ArchiveWithItsOwnManifestKeepsIt) {
  // The archive's own manifest holds a value that is no hash of anything.
  const std::string own = json{{kCore, "from the archive"}}.dump();
  // The mixed-case, backslashed name still matches the manifest's place in bin, so it is extracted
  // instead of a generated one.
  const std::string zip = MakeZip({{kBinCore, kCoreBytes}, {"Bin\\Bin_Hashes.json", own}});
  Publish(m1_, PreferredManifest("/r/c.zip", Sha(zip)), "/r/c.zip", zip);
  ASSERT_TRUE(Download({m1_.BaseUrl()}));
  EXPECT_EQ(ReadTextFile(Bin() / kManifestName), own);
  EXPECT_MODE(Bin() / kManifestName, 0600u);
  // The archive's manifest is the one the start check will use.
  EXPECT_TRUE(IsIntegrityError(VerifyBinarySHA256(Bin() / kCore, Bin() / kManifestName).error()));
}

TEST_F(ProvisionTest, BadManifestsAndArchivesFailWithTheirOwnWords) {
  const std::string good = MakeZip({{kBinCore, kCoreBytes}});
  const std::string no_core = MakeZip({{"bin/" + kSecond, kXrayBytes}});
  const std::string corrupt = "PK\x03\x04 this is not really a zip archive";
  // Half of a valid archive with a correct hash for those bytes. The hash check passes, and only
  // the ZIP reader can reject it.
  const std::string truncated = good.substr(0, good.size() / 2);

  struct Case {
    const char* what;
    Reply latest;
    std::string zip;  // served at /r/c.zip with status 200 unless zip_status says
    int zip_status = 200;
    std::string want;  // full error text; a trailing "*" means "starts with"
    bool archive_fetched = true;
  };
  // Answer already signs by default; the name only marks the cases where the signature is
  // deliberately valid.
  auto signed_latest = [](const json& j) { return Answer(j.dump()); };
  const json ok = PreferredManifest("/r/c.zip", Sha(good));
  // Cases with archive_fetched false must fail on the manifest alone: a missing url or hash, only
  // the other platform's keys, a bad or missing signature, bad JSON, a wrong type, or a relative
  // URL without a leading slash.
  std::vector<Case> cases = {
      {"hash mismatch", signed_latest(PreferredManifest("/r/c.zip", Sha("other"))), good, 200,
       kLoadFailed + "ошибка целостности SHA-256 архива ядра"},
      {"corrupted zip", signed_latest(PreferredManifest("/r/c.zip", Sha(corrupt))), corrupt, 200,
       kLoadFailed + "повреждённый ZIP архив ядра: *"},
      {"truncated zip", signed_latest(PreferredManifest("/r/c.zip", Sha(truncated))), truncated,
       200, kLoadFailed + "повреждённый ZIP архив ядра: *"},
      {"no core in the archive", signed_latest(PreferredManifest("/r/c.zip", Sha(no_core))),
       no_core, 200, kLoadFailed + "в архиве отсутствует " + kBinCore},
      {"archive status", signed_latest(ok), good, 404, kLoadFailed + "zip HTTP 404"},
      {"no URL", signed_latest(json{{kZipShaKey, Sha(good)}}), good, 200,
       kLoadFailed + "latest.json не содержит ссылку на " + kZipKey, false},
      {"no hash", signed_latest(json{{"downloads", {{kZipKey, {{"url", "/r/c.zip"}}}}}}), good, 200,
       kLoadFailed + "latest.json не содержит sha256 для " + kZipKey, false},
      {"only the other system's keys",
       signed_latest(json{{kOtherZipNameKey, "c.zip"}, {kOtherZipShaKey, Sha(good)}}), good, 200,
       kLoadFailed + "latest.json не содержит ссылку на " + kZipKey, false},
      {"unsigned manifest", Answer(ok.dump(), 200, SignatureMode::kMissing), good, 200,
       kLoadFailed + "config: empty Ed25519 signature", false},
      {"badly signed manifest", Answer(ok.dump(), 200, SignatureMode::kBad), good, 200,
       kLoadFailed + "config: invalid Ed25519 signature", false},
      {"manifest not JSON", Answer("{x"), good, 200, kLoadFailed + "invalid latest.json: *", false},
      {"manifest not an object", Answer("[1]"), good, 200,
       kLoadFailed + "invalid latest.json: not a JSON object", false},
      {"URL of the wrong type", Answer(json{{"downloads", {{kZipKey, {{"url", 7}}}}}}.dump()), good,
       200, kLoadFailed + "invalid latest.json: url is not a string", false},
      {"relative URL without a leading slash",
       signed_latest(PreferredManifest("r/c.zip", Sha(good))), good, 200, kLoadFailed + "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the runtime directory means a core left from an earlier case cannot satisfy the
    // check for a missing core.
    fs::remove_all(Runtime());
    m1_.Set("/releases/latest.json", c.latest);
    m1_.Set("/r/c.zip", Answer(c.zip, c.zip_status));
    // Fetch counts accumulate across cases on the shared mirror, so only the growth during this
    // case is compared.
    const int fetched_before = m1_.Count("/r/c.zip");

    auto st = Download({m1_.BaseUrl()});
    ASSERT_FALSE(st);
    const std::string& msg = st.error().message();
    // A trailing "*" turns the expectation into a prefix check, for messages that end in a
    // parser's or reader's own words.
    if (c.want.back() == '*') {
      EXPECT_TRUE(StartsWith(msg, c.want.substr(0, c.want.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_EQ(m1_.Count("/r/c.zip") - fetched_before, c.archive_fetched ? 1 : 0)
        << "nothing of an unusable manifest is acted on";
    EXPECT_FALSE(fs::exists(Bin() / kCore));
    ExpectNoTemporaries();
  }
}

TEST_F(ProvisionTest, MirrorsAreWalkedInOrderAndTheLastFailureIsReported) {
  const std::string zip = MakeZip({{kBinCore, kCoreBytes}});
  // Every mirror answers 404: the last mirror's status is reported, wrapped.
  m1_.Set("/releases/latest.json", Answer("gone", 404));
  m2_.Set("/releases/latest.json", Answer("gone", 404));
  // The blank entry is skipped. All trailing slashes are cut from the last mirror, as its name in
  // the message shows.
  auto st = Download({m1_.BaseUrl(), "   ", m2_.BaseUrl() + "//"});
  ASSERT_FALSE(st);
  // The reported error belongs to the last mirror tried, and the inner message is kept as the
  // cause.
  const std::string inner = "latest.json " + m2_.BaseUrl() + " HTTP 404";
  EXPECT_EQ(st.error().message(), kLoadFailed + inner);
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), inner);
  // Each mirror is asked once; a failure moves on instead of retrying.
  EXPECT_EQ(m1_.Count("/releases/latest.json"), 1);

  // A bad first mirror moves the walk on; the first good one ends it.
  m1_.Set("/releases/latest.json",
          Answer(PreferredManifest("/r/c.zip", Sha(zip)).dump(), 200, SignatureMode::kBad));
  Publish(m2_, PreferredManifest("/r/c.zip", Sha(zip)), "/r/c.zip", zip);
  // The bad signature on the first mirror sends the walk to the second, which serves a valid
  // manifest and archive.
  ASSERT_TRUE(Download({m1_.BaseUrl(), m2_.BaseUrl(), "http://127.0.0.1:1"}));
  EXPECT_EQ(m2_.Count("/r/c.zip"), 1);
  EXPECT_EQ(ReadTextFile(Bin() / kCore), kCoreBytes);

  // A mirror that cannot be reached counts as status 0, its transport error kept as the cause.
  st = Download({"http://127.0.0.1:1"});
  ASSERT_FALSE(st);
  // The connection failure is reported as HTTP 0.
  EXPECT_EQ(st.error().message(), kLoadFailed + "latest.json http://127.0.0.1:1 HTTP 0");

  // Empty lists have their own words.
  st = Download({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "нет зеркал для загрузки ядра VPN");
  // A list made only of blank or slash-only entries gets the wrapped "no mirror succeeded"
  // message, unlike the empty list above.
  st = Download({"", " / "});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            kLoadFailed + "не удалось загрузить ядро VPN ни с одного зеркала");
}

TEST_F(ProvisionTest, DestinationThatCannotBeCreated) {
  WriteTextFile(Runtime() / "file", "x");
  // The bin path runs through a regular file, so creating it must fail.
  auto st = downloadAndExtractCoreBinaries(net::Context::Background(), {m1_.BaseUrl()}, *client_,
                                           Runtime(), Runtime() / "file" / "bin",
                                           key_.PublicKeySpkiB64());
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().message(), "не удалось создать каталог ядра: "))
      << st.error().message();
  // The directory is created before any request, so no manifest was fetched.
  EXPECT_EQ(m1_.Count("/releases/latest.json"), 0);
}

TEST_F(ProvisionTest, EnsureDownloadsOnlyWhenNothingIsInstalled) {
  // The data root points at an empty folder, and the executable path is empty. The only candidates
  // left are around rt, where nothing is installed yet.
  ScopedEnv data(kDataRootEnv, PathToUtf8(Runtime() / "data"));
  // A core in "bin" under the current directory does not stop the download.
  ScopedCwd cwd(Runtime() / "work");
  // The planted core in work/bin is ignored because the search never looks in the current
  // directory.
  WriteTextFile(Runtime() / "work/bin" / kCore, "planted");
  const std::string zip = MakeZip({{kBinCore, kCoreBytes}});
  Publish(m1_, PreferredManifest("/r/c.zip", Sha(zip)), "/r/c.zip", zip);

  struct Progress {
    int step, total;
    std::string label;
    double progress;
  };
  std::vector<Progress> events;
  // The progress callback records every event so the number and content of reports can be checked.
  ProvisioningOptions opt{
      .search = {.executable_path = "", .runtime_dir = PathToUtf8(Runtime() / "rt")},
      .mirrors = {m1_.BaseUrl()},
      .client = client_,
      .public_key = key_.PublicKeySpkiB64(),
      .progress = [&](int step, int total, std::string_view label, double p) {
        events.push_back({step, total, std::string(label), p});
      }};
  auto got = ensureCoreBinaries(net::Context::WithTimeout(net::Context::Background(), 120s), opt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->executable, Runtime() / "rt/bin" / kCore);
  EXPECT_EQ(got->manifest, Runtime() / "rt/bin" / kManifestName);
  // A single event is reported, step 1 of 3 at 0.18, and only when a download actually starts.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].step, 1);
  EXPECT_EQ(events[0].total, 3);
  EXPECT_EQ(events[0].label, "Загрузка ядра VPN (первый запуск)…");
  EXPECT_DOUBLE_EQ(events[0].progress, 0.18);

  // Installed now: found again without a request or an event.
  got = ensureCoreBinaries(net::Context::Background(), opt);
  ASSERT_TRUE(got);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(m1_.Count("/releases/latest.json"), 1);

  // A failed download is reported as it is.
  fs::remove_all(Runtime() / "rt");
  // With rt gone and the mirror answering 503, the download error comes back with its wording
  // unchanged.
  m1_.Set("/releases/latest.json", Answer("", 503));
  got = ensureCoreBinaries(net::Context::Background(), opt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kLoadFailed + "latest.json " + m1_.BaseUrl() + " HTTP 503");
}

// What a killed download or extraction left is swept before the next download (and at start-up);
// what others keep in the same folders stays.
TEST_F(ProvisionTest, LeftoversOfAKilledDownloadAreSwept) {
  const fs::path rt = Runtime() / "rt";
  // Expected to be swept: a dot-named core-bundle archive with a run of characters before
  // ".zip.tmp", and a dot-named core temporary inside bin.
  const std::vector<fs::path> stale = {rt / ".core-bundle-0011223344556677.zip.tmp",
                                       rt / "bin" / ".sing-box.8899aabbccddeeff.tmp"};
  // Expected to stay: another program's dot-named temporary, names without the leading dot, a
  // plain hidden file, and a core-bundle name with nothing between the dash and ".tmp".
  const std::vector<fs::path> kept = {rt / ".settings.json.123456.tmp", rt / "core-bundle.zip.tmp",
                                      rt / "bin" / "notes.tmp", rt / "bin" / ".hidden",
                                      rt / ".core-bundle-.tmp"};
  auto plant = [&] {
    for (const auto& p : stale) WriteTextFile(p, "partial");
    for (const auto& p : kept) WriteTextFile(p, "theirs");
  };
  auto expect_swept = [&](const char* when) {
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << when << ": left " << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << when << ": removed " << p;
  };

  plant();
  // The sweep can be called on its own, as at start-up, before any download.
  RemoveStaleCoreDownloads(rt);
  expect_swept("at start-up");

  plant();
  ScopedEnv data(kDataRootEnv, PathToUtf8(Runtime() / "data"));  // no core of this machine's
  const std::string zip = MakeZip({{kBinCore, kCoreBytes}});
  Publish(m1_, PreferredManifest("/r/c.zip", Sha(zip)), "/r/c.zip", zip);
  ProvisioningOptions opt{.search = {.executable_path = "", .runtime_dir = PathToUtf8(rt)},
                          .mirrors = {m1_.BaseUrl()},
                          .client = client_,
                          .public_key = key_.PublicKeySpkiB64()};
  // ensureCoreBinaries sweeps the same leftovers before it downloads.
  auto got = ensureCoreBinaries(net::Context::WithTimeout(net::Context::Background(), 120s), opt);
  ASSERT_TRUE(got) << got.error().message();
  expect_swept("before the download");

  // Nothing to sweep, or no runtime directory at all: nothing happens.
  RemoveStaleCoreDownloads(Runtime() / "absent");
  // An empty path is accepted without effect.
  RemoveStaleCoreDownloads(fs::path());
}

// A body past the archive limit is cut exactly there: with the hash of the whole body the check
// fails; with the hash of the first 150 MiB it passes and the cut bytes are no ZIP.
TEST(ProvisionLimit, ArchiveBodyIsCutAt150MiB) {
  constexpr size_t kBlock = 1 << 16;
  // kBlock is 65536, so total is the limit plus 196608 + 17 bytes. Both hashes below stream the
  // same repeated block, so neither needs the whole body in memory.
  const size_t total = kCoreArchiveReadLimit + 3 * kBlock + 17;
  std::string block(kBlock, '\0');
  // The block holds varying bytes, so the hash of the whole body and the hash of the cut body
  // differ.
  for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xff);
  auto stream_hash = [&](size_t n) {
    crypto::Sha256 sha;
    // Each step feeds up to one block. For a count that is not a multiple of kBlock, the last step
    // feeds only the remainder; for total, that is the final 17 bytes.
    for (size_t off = 0; off < n; off += kBlock) {
      sha.Update(std::string_view(block).substr(0, std::min(kBlock, n - off)));
    }
    return sha.FinishHex();
  };
  const std::string whole = stream_hash(total);
  const std::string cut = stream_hash(kCoreArchiveReadLimit);

  httplib::Server server;
  // The content provider announces total bytes and writes at most one block per call, never past
  // the end of the body.
  server.Get("/big.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/zip",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min({length, kBlock, total - offset});
                               return sink.write(block.data(), n);
                             });
  });
  // Binding before the thread starts fixes the port now. Listening begins at the bind, so early
  // connections wait in the backlog.
  int port = server.bind_to_any_port("127.0.0.1");
  std::jthread loop([&] { server.listen_after_bind(); });
  // Listening since the bind: the client's connection waits in the backlog until the loop runs.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.zip";

  TempDir runtime;
  net::ClientOptions options;
  options.timeout = 120s;
  net::HttpClient client(options);
  // The first expected hash is of the whole body and must fail the integrity check. The second is
  // of exactly the limit's worth of bytes; it passes the hash and fails as a broken ZIP.
  for (const auto& [expected, want] :
       {std::pair{whole, std::string("ошибка целостности SHA-256 архива ядра")},
        std::pair{cut, std::string("повреждённый ZIP архив ядра: ")}}) {
    auto st = downloadAndExtractZip(net::Context::Background(), client, url, expected,
                                    runtime.path(), runtime.path() / "bin");
    ASSERT_FALSE(st);
    EXPECT_TRUE(StartsWith(st.error().message(), want)) << st.error().message();
    // Either failure leaves nothing behind in the download folder.
    EXPECT_EQ(FilesIn(runtime.path()), std::vector<std::string>{}) << "temporary file removed";
  }
  // stop lets listen_after_bind return, so the jthread's destructor can join the server thread
  // when the test ends.
  server.stop();
}

}  // namespace
}  // namespace lodestel::proxycore
