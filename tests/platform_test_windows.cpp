// SPDX-License-Identifier: Apache-2.0
// The Windows side of the operating-system layer, run under Wine or on Windows.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/native_file.hpp"
#include "support/non_ascii_folder.hpp"
#include "support/test_support.hpp"
#include "tarntool/console.hpp"
#include "tarntool/shared_library.hpp"
#include "tarntool/wide_text.hpp"

namespace tarnsecure {
namespace {

namespace fs = std::filesystem;

// A fresh folder, with a non-ASCII name, removed at the end of the test.
class Folder : public test::NonAsciiFolder {
 public:
  Folder() : NonAsciiFolder(u8"tarnsecure-t\u00e4rn-\u20ac-") {}
  std::string text() const { return test::utf8_of(path()); }
};

void write_new(const std::string& path, std::string_view text, bool secret = false) {
  NativeFile file = NativeFile::create_new(path, secret);
  file.write_all(as_bytes(text));
  file.flush();
}

std::string content_of(const std::string& path) {
  NativeFile file = NativeFile::open_for_reading(path);
  std::string text(static_cast<std::size_t>(file.size()), '\0');
  const std::size_t n = file.read(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.resize(n);
  return text;
}

TEST(WideText, RoundTripsEveryPlaneAndRefusesInvalidUtf8) {
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9D\x84\x9E";  // Grüße € 𝄞
  const std::wstring wide = tarntool::widen(text);
  EXPECT_EQ(wide, L"Gr\u00FC\u00DFe \u20AC \U0001D11E");
  EXPECT_EQ(tarntool::narrow(wide), text);
  EXPECT_THROW(tarntool::widen("bad \xC3"), std::system_error);
  EXPECT_THROW(tarntool::narrow(std::wstring(1, static_cast<wchar_t>(0xD800))), std::system_error);
}

TEST(NativeFile, WritesReadsAndReadsAtAnOffsetWithoutMoving) {
  const Folder folder;
  const std::string path = folder / "data-\xC3\xA4.bin";
  write_new(path, "0123456789");
  NativeFile file = NativeFile::open_for_reading(path);
  EXPECT_EQ(file.size(), 10U);
  EXPECT_EQ(file.kind(), NativeFile::Kind::regular);
  std::array<std::uint8_t, 3> part{};
  EXPECT_EQ(file.read(part), 3U);
  EXPECT_EQ(std::string(part.begin(), part.end()), "012");
  EXPECT_EQ(file.read_at(8, part), 2U);
  EXPECT_EQ(std::string(part.begin(), part.begin() + 2), "89");
  EXPECT_EQ(file.read(part), 3U);
  EXPECT_EQ(std::string(part.begin(), part.end()), "345");
}

TEST(NativeFile, CreatingANewFileNeverReplacesOne) {
  const Folder folder;
  const std::string path = folder / "key.bin";
  write_new(path, "old");
  try {
    write_new(path, "new");
    FAIL() << "an existing file was opened as new";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_EQ(std::string(e.what()), "Cannot create \"" + path + "\": File exists");
  }
  EXPECT_EQ(content_of(path), "old");
}

TEST(NativeFile, ReplaceTakesThePlaceOfTheTargetAndMoveToNewRefusesOne) {
  const Folder folder;
  const std::string target = folder / "signed.bin";
  const std::string staged = folder / ".signed.bin.tmp-abcdef";
  write_new(target, "old image");
  write_new(staged, "new image");
  const auto staged_identity = identity_of(staged);

  const std::string other = folder / ".other.tmp-abcdef";
  write_new(other, "other");
  try {
    move_to_new_file(other, target);
    FAIL() << "an existing file was replaced";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(content_of(target), "old image");
  EXPECT_EQ(content_of(other), "other");

  replace_file(staged, target);
  EXPECT_EQ(content_of(target), "new image");
  EXPECT_FALSE(kind_of(staged).has_value());
  EXPECT_EQ(identity_of(target), staged_identity);
}

TEST(NativeFile, OneFileHasOneIdentityUnderEverySpelling) {
  const Folder folder;
  const std::string path = folder / "Input.bin";
  write_new(path, "data");
  write_new(folder / "other.bin", "data");
  const auto identity = identity_of(path);
  ASSERT_TRUE(identity.has_value());
  EXPECT_NE(identity_of(folder / "other.bin"), identity);

  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string forward = path;
  for (char& c : forward) c = c == '\\' ? '/' : c;
  EXPECT_EQ(identity_of(upper), identity) << upper;
  EXPECT_EQ(identity_of(forward), identity) << forward;
  // Windows resolves "." and ".." in the text of a path, whether the folder before ".." exists or not.
  EXPECT_EQ(identity_of(folder.text() + "\\.\\no-such-folder\\..\\Input.bin"), identity);

  // The short 8.3 name, where the file system keeps one.
  const std::wstring wide = tarntool::widen(path);
  std::wstring short_name(MAX_PATH, L'\0');
  const DWORD length = GetShortPathNameW(wide.c_str(), short_name.data(), MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    short_name.resize(length);
    EXPECT_EQ(identity_of(tarntool::narrow(short_name)), identity) << tarntool::narrow(short_name);
  }
}

TEST(NativeFile, FoldersDevicesAndNothingAreToldApart) {
  const Folder folder;
  EXPECT_EQ(kind_of(folder.text()), NativeFile::Kind::folder);
  EXPECT_EQ(kind_of("NUL"), NativeFile::Kind::other);
  EXPECT_EQ(identity_of("NUL"), std::nullopt);
  EXPECT_EQ(kind_of(folder / "missing"), std::nullopt);
  try {
    (void)NativeFile::open_for_reading(folder / "missing");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open \"" + (folder / "missing") + "\": No such file or directory");
  }
}

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(NativeFile, ASecretFileGrantsItsOwnerAloneAndInheritsNothing) {
  const Folder folder;
  const std::string path = folder / "flash_key.bin";
  write_new(path, "secret", true);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(tarntool::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Wine keeps no security descriptor of its own for a file: it derives one from the POSIX
  // mode, without the protection from inheritance, which only Windows shows.
  if (!running_under_wine()) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  }
  ASSERT_NE(dacl, nullptr);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::array<std::uint8_t, 256> user{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
  CloseHandle(token);
  const PSID owner = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  std::array<std::uint8_t, SECURITY_MAX_SID_SIZE> system{};
  DWORD system_size = static_cast<DWORD>(system.size());
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &system_size));

  // Access is allowed to the owner, and to the system itself where the file system adds it
  // (Wine derives the list from the file's POSIX mode); to no one else.
  bool owner_allowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (EqualSid(sid, owner)) {
      owner_allowed = true;
    } else {
      EXPECT_TRUE(EqualSid(sid, system.data())) << "entry " << i << " allows another account";
    }
  }
  EXPECT_TRUE(owner_allowed);
  LocalFree(descriptor);
  EXPECT_EQ(content_of(path), "secret");
}

std::string system_folder() {
  std::wstring folder(MAX_PATH, L'\0');
  folder.resize(GetSystemDirectoryW(folder.data(), MAX_PATH));
  return tarntool::narrow(folder);
}

TEST(SharedLibrary, LoadsAFileByItsPathAndFindsItsFunctions) {
  const tarntool::SharedLibrary library(system_folder() + "\\kernel32.dll");
  EXPECT_NE(library.symbol("GetCurrentProcessId"), nullptr);
  EXPECT_EQ(library.symbol("NoSuchFunctionAnywhere"), nullptr);
}

TEST(SharedLibrary, RefusesFoldersMissingFilesAndSearchesNoLibraryPath) {
  const Folder folder;
  const auto refusal = [](const std::string& path) {
    try {
      const tarntool::SharedLibrary library(path);
      return std::string("loaded");
    } catch (const tarntool::SharedLibraryError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(refusal(folder.text()), "it is not a regular file");
  EXPECT_EQ(refusal("\\\\.\\NUL"), "it is not a regular file");
  EXPECT_NE(refusal(folder / "missing.dll"), "loaded");
  // A name that is not a full path is refused, even where the current folder has the file: a
  // DLL is never taken from the current folder.
  const fs::path previous = fs::current_path();
  fs::current_path(fs::u8path(system_folder()));
  EXPECT_EQ(refusal("kernel32.dll"),
            "its path is not a full path such as C:\\Program Files\\Vendor\\provider.dll, and "
            "a library is never looked for in the current folder");
  EXPECT_EQ(refusal(".\\kernel32.dll"), refusal("kernel32.dll"));
  fs::current_path(previous);
  write_new(folder / "not-a-library.dll", "text");
  EXPECT_NE(refusal(folder / "not-a-library.dll"), "loaded");
}

// The first bytes of a DLL built for another processor: the DOS header and the PE header with
// its Machine field, which is what tells a 32-bit DLL from a 64-bit one.
std::string pe_header_for(WORD machine) {
  std::string bytes(0x200, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3c] = 0x40;  // e_lfanew
  bytes.replace(0x40, 4, std::string("PE\0\0", 4));
  bytes[0x44] = static_cast<char>(machine & 0xff);
  bytes[0x45] = static_cast<char>(machine >> 8);
  return bytes;
}

// The folder of a test with the DLLs that cannot serve as providers: a 32-bit one, an ARM64 one,
// and one whose own DLL is missing (copied without it).
class UnloadableDlls : public Folder {
 public:
  UnloadableDlls() {
    write_new(*this / "x86.dll", pe_header_for(IMAGE_FILE_MACHINE_I386));
    write_new(*this / "arm64.dll", pe_header_for(IMAGE_FILE_MACHINE_ARM64));
    EXPECT_TRUE(
        CopyFileW(tarntool::widen(TEST_DEPENDENT_DLL).c_str(), tarntool::widen(*this / "dependent.dll").c_str(), TRUE));
  }
};

TEST(SharedLibrary, NamesTheCauseOfADllThatCannotBeLoaded) {
  using Cause = tarntool::SharedLibraryError::Cause;
  const UnloadableDlls folder;
  struct Case {
    std::string file;
    Cause cause;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"x86.dll", Cause::WrongArchitecture,
       "it is a 32-bit (x86) DLL, and this tarnsecure is a 64-bit x86 program, which loads 64-bit x86 DLLs only: use "
       "the "
       "provider's 64-bit x86 DLL"},
      {"arm64.dll", Cause::WrongArchitecture,
       "it is an ARM64 DLL, and this tarnsecure is a 64-bit x86 program, which loads 64-bit x86 DLLs only: use the "
       "provider's 64-bit x86 DLL"},
      {"dependent.dll", Cause::MissingDependency,
       "a DLL that it depends on was not found beside it or in the system folder: install the provider's runtime, or "
       "put its DLLs in the folder of the provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      const tarntool::SharedLibrary library(folder / c.file);
      ADD_FAILURE() << "loaded";
    } catch (const tarntool::SharedLibraryError& e) {
      EXPECT_EQ(e.cause(), c.cause);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // With its dependency beside it, the same DLL loads.
  const tarntool::SharedLibrary loaded(TEST_DEPENDENT_DLL);
  EXPECT_NE(loaded.symbol("C_GetFunctionList"), nullptr);
}

#if defined(TARNSECURE_HSM)
// A path as a pkcs11: URI's module-path carries it: everything but unreserved characters and
// '/' or ':' percent-encoded, backslashes and the bytes of non-ASCII characters included.
std::string module_path_of(const std::string& path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      encoded += c;
    } else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += HEX[byte >> 4];
      encoded += HEX[byte & 15];
    }
  }
  return encoded;
}

TEST(Pkcs11Provider, EachDllThatCannotServeIsNamedWithItsCause) {
  const UnloadableDlls folder;
  std::string kernel32 = system_folder() + "\\kernel32.dll";
  std::string kernel32_slashes = kernel32;
  std::replace(kernel32_slashes.begin(), kernel32_slashes.end(), '\\', '/');
  struct Case {
    std::string uri;
    std::string line;
  };
  const std::string token = "pkcs11:token=release;object=key";
  const std::vector<Case> cases = {
      {token,
       "No provider library is named, and Windows has no p11-kit proxy module to find tokens with: name the provider's "
       "DLL by its full path with module-path, for example "
       "\"pkcs11:token=NAME;object=KEY?module-path=C:%5CWindows%5CSystem32%5CeTPKCS11.dll\" (backslashes as %5C, or "
       "written as /), or with pkcs11_lib in the HSM configuration file."},
      {token + "?module-path=" + module_path_of(folder / "x86.dll"),
       "The PKCS#11 provider library \"" + folder / "x86.dll" +
           "\" cannot be loaded: it is a 32-bit (x86) DLL, and this tarnsecure is a 64-bit x86 program, which loads "
           "64-bit x86 DLLs only: use the provider's 64-bit x86 DLL."},
      {token + "?module-path=" + module_path_of(folder / "dependent.dll"),
       "The PKCS#11 provider library \"" + folder / "dependent.dll" +
           "\" cannot be loaded: a DLL that it depends on was not found beside it or in the system folder: install the "
           "provider's runtime, or put its DLLs in the folder of the provider."},
      {token + "?module-path=" + module_path_of(kernel32),
       "The file \"" + kernel32 + "\" is not a PKCS#11 provider library (it does not export C_GetFunctionList)."},
      {token + "?module-path=" + kernel32_slashes,
       "The file \"" + kernel32_slashes +
           "\" is not a PKCS#11 provider library (it does not export C_GetFunctionList)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const test::RunResult listed = test::run_cli({"list-hsm-keys", c.uri});
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.err.find(c.line + "\n"), std::string::npos) << listed.err;
  }
}
#endif

TEST(Console, StreamsThatAreNoConsoleHaveNoWidthAndNoColour) {
  // The test runner takes the output through a pipe or a file.
  if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR) GTEST_SKIP() << "output is a console";
  EXPECT_EQ(tarntool::terminal_columns(tarntool::StandardStream::output), std::nullopt);
  EXPECT_FALSE(tarntool::terminal_shows_colour(tarntool::StandardStream::output));
}

}  // namespace
}  // namespace tarnsecure
