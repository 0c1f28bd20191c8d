// SPDX-License-Identifier: Apache-2.0
#include "tarn_hsm_sign/pkcs11_library.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "tarntool/interrupt.hpp"

namespace tarnsecure {
namespace {

[[noreturn]] void throw_not_a_library(const std::string& path, const std::string& why) {
  throw Pkcs11Error(Pkcs11Failure::NotALibrary,
                    "The file \"" + path + "\" is not a PKCS#11 provider library (" + why + ").");
}

tarntool::SharedLibrary load(const std::string& path, bool by_library_name) {
  try {
    if (by_library_name) return tarntool::SharedLibrary(tarntool::SharedLibrary::ByName{}, path);
    return tarntool::SharedLibrary(path);
  } catch (const tarntool::SharedLibraryError& e) {
    // A provider built for another processor, or one whose own libraries are missing, is still
    // a provider: the message says why it cannot be used rather than that it is none.
    if (e.cause() != tarntool::SharedLibraryError::Cause::Unloadable) {
      throw Pkcs11Error(Pkcs11Failure::NotALibrary,
                        "The PKCS#11 provider library \"" + path + "\" cannot be loaded: " + e.what() + ".");
    }
    throw_not_a_library(path, e.what());
  }
}

}  // namespace

Pkcs11Library::Pkcs11Library(const std::string& path, bool by_library_name) : library_(load(path, by_library_name)) {
  // A provider's DLL stays until the process ends: providers built with a static C runtime or
  // OpenSSL leave handlers that run at exit and would find it gone.
  library_.keep_until_exit();
  // The function's address passes through the generic pointer that the loader returns.
  const auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(library_.symbol("C_GetFunctionList"));
  if (get_function_list == nullptr) throw_not_a_library(path, "it does not export C_GetFunctionList");
  pkcs11_check(get_function_list(&functions_), "C_GetFunctionList");
  const CK_FUNCTION_LIST* f = functions_;
  if (f == nullptr) throw_not_a_library(path, "it returned no function list");
  if (f->C_Initialize == nullptr || f->C_Finalize == nullptr || f->C_GetSlotList == nullptr ||
      f->C_OpenSession == nullptr || f->C_CloseSession == nullptr || f->C_Login == nullptr ||
      f->C_FindObjectsInit == nullptr || f->C_FindObjects == nullptr || f->C_FindObjectsFinal == nullptr ||
      f->C_GetAttributeValue == nullptr || f->C_SignInit == nullptr || f->C_Sign == nullptr) {
    throw_not_a_library(path, "its function list lacks functions needed for signing");
  }

  // Several threads of a program that embeds the library may call the provider at once; the
  // provider locks with the system's own primitives. A library that another part of this
  // process has already initialised answers CKR_CRYPTOKI_ALREADY_INITIALIZED, which is a
  // failure: its state is not ours to share or to finalise.
  CK_C_INITIALIZE_ARGS arguments{};
  arguments.flags = CKF_OS_LOCKING_OK;
  {
    const tarntool::InterruptEndsProcess blocking;
    pkcs11_check(f->C_Initialize(&arguments), "C_Initialize");
  }
  initialized_ = true;
}

Pkcs11Library::~Pkcs11Library() {
  // Finalising also closes any session still open, such as one left by a failure.
  if (initialized_) {
    const tarntool::InterruptEndsProcess blocking;
    functions_->C_Finalize(nullptr);
  }
}

CK_RV Pkcs11Library::get_slot_list(CK_BBOOL token_present, CK_SLOT_ID* slots, CK_ULONG* count) {
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_GetSlotList(token_present, slots, count);
}

CK_RV Pkcs11Library::get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  // Needed only to find a token by its label; a provider without it cannot do that.
  if (functions_->C_GetTokenInfo == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_GetTokenInfo(slot, info);
}

CK_RV Pkcs11Library::get_info(CK_INFO* info) {
  if (functions_->C_GetInfo == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_GetInfo(info);
}

CK_RV Pkcs11Library::get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  if (functions_->C_GetSlotInfo == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_GetSlotInfo(slot, info);
}

CK_RV Pkcs11Library::open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) {
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_OpenSession(slot, flags, nullptr, nullptr, session);
}

CK_RV Pkcs11Library::close_session(CK_SESSION_HANDLE session) {
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_CloseSession(session);
}

CK_RV Pkcs11Library::login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG pin_len) {
  // The standard's signature takes a non-const pointer; the PIN is only read.
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_Login(session, user, const_cast<CK_UTF8CHAR*>(pin), pin_len);
}

CK_RV Pkcs11Library::find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_FindObjectsInit(session, templ, count);
}

CK_RV Pkcs11Library::find_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max_count,
                                  CK_ULONG* count) {
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_FindObjects(session, objects, max_count, count);
}

CK_RV Pkcs11Library::find_objects_final(CK_SESSION_HANDLE session) {
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_FindObjectsFinal(session);
}

CK_RV Pkcs11Library::get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                                         CK_ULONG count) {
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_GetAttributeValue(session, object, templ, count);
}

CK_RV Pkcs11Library::sign_init(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_SignInit(session, mechanism, key);
}

CK_RV Pkcs11Library::sign(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE* signature,
                          CK_ULONG* signature_len) {
  const tarntool::InterruptEndsProcess blocking;
  return functions_->C_Sign(session, const_cast<CK_BYTE*>(data), data_len, signature, signature_len);
}

std::error_code library_file_status(const std::string& path) {
  std::error_code error;
  const std::u8string name(reinterpret_cast<const char8_t*>(path.data()), path.size());
  (void)std::filesystem::status(std::filesystem::path(name), error);
  return error;
}

// ---- One initialisation per process ----

namespace {

// PKCS#11 allows one C_Initialize per process and provider library, and a C_Finalize while
// another thread still uses the library ends that thread's calls: a provider is initialised for
// its first user and finalised when its last user lets it go. This registry is therefore
// process-wide state; the lock covers the count and the initialisation and finalisation
// themselves, so that one never overlaps the other.
struct Registered {
  std::unique_ptr<Pkcs11Library> library;
  std::size_t users = 0;
};

std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, Registered>& registry() {
  static std::map<std::string, Registered> providers;
  return providers;
}

// The same file under two names (a link, "./lib.so") is one library to the loader: the key is
// the path with links resolved, where it can be.
std::string registry_key(const std::string& path, bool by_library_name) {
  if (by_library_name) return "name:" + path;
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  return "path:" + (error ? path : real.string());
}

void release(const std::string& key) {
  std::unique_ptr<Pkcs11Library> last;
  const std::lock_guard lock(registry_lock());
  const auto found = registry().find(key);
  if (found == registry().end() || --found->second.users != 0) return;
  last = std::move(found->second.library);
  registry().erase(found);
  last.reset();  // finalised while the lock is held
}

}  // namespace

std::shared_ptr<Pkcs11Api> shared_provider(const std::string& path, bool by_library_name) {
  const std::string key = registry_key(path, by_library_name);
  const std::lock_guard lock(registry_lock());
  Registered& entry = registry()[key];
  if (!entry.library) {
    try {
      entry.library = std::make_unique<Pkcs11Library>(path, by_library_name);
    } catch (...) {
      registry().erase(key);
      throw;
    }
  }
  ++entry.users;
  return std::shared_ptr<Pkcs11Api>(entry.library.get(), [key](Pkcs11Api*) { release(key); });
}

}  // namespace tarnsecure
