// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "tarn_hsm_sign/pkcs11_api.hpp"
#include "tarntool/shared_library.hpp"

namespace tarnsecure {

// A PKCS#11 provider library loaded from a file and initialised. It is finalised and unloaded
// when the object goes. Every call into the provider may block (a network HSM, a PIN pad): while
// one runs, the interrupt key ends the process.
class Pkcs11Library final : public Pkcs11Api {
 public:
  // Loads the library at path (as written; a bare file name is taken in the current folder,
  // never searched for) and initialises it. Raises Pkcs11Error: NotALibrary when the file is
  // no provider library, ReturnValue when C_GetFunctionList or C_Initialize fails.
  // With by_library_name, path is a library name that the system looks for on its library path.
  explicit Pkcs11Library(const std::string& path, bool by_library_name = false);

  Pkcs11Library(const Pkcs11Library&) = delete;
  Pkcs11Library& operator=(const Pkcs11Library&) = delete;
  ~Pkcs11Library() override;

  CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID* slots, CK_ULONG* count) override;
  CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO* info) override;
  CK_RV get_info(CK_INFO* info) override;
  CK_RV get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO* info) override;
  CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) override;
  CK_RV close_session(CK_SESSION_HANDLE session) override;
  CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG pin_len) override;
  CK_RV find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) override;
  CK_RV find_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max_count,
                     CK_ULONG* count) override;
  CK_RV find_objects_final(CK_SESSION_HANDLE session) override;
  CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                            CK_ULONG count) override;
  CK_RV sign_init(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV sign(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE* signature,
             CK_ULONG* signature_len) override;

 private:
  tarntool::SharedLibrary library_;
  CK_FUNCTION_LIST* functions_ = nullptr;
  bool initialized_ = false;
};

// The provider library at path (or of the library name), loaded and initialised for its first
// user in this process and shared by every other until the last one lets it go, which finalises
// and unloads it. Raises Pkcs11Error as Pkcs11Library does.
std::shared_ptr<Pkcs11Api> shared_provider(const std::string& path, bool by_library_name = false);

// What keeps the file at path (UTF-8, as every path of the program) from being looked at; no
// error when it is there. Through std::filesystem, which takes the path as UTF-8 on every system:
// the narrow C functions of Windows would read it in the process's code page.
std::error_code library_file_status(const std::string& path);

// The provider that answers for the system's registered tokens when no library is named:
// p11-kit's proxy module where the system has p11-kit (pkcs11_provider_posix.cpp). Windows has
// no such module: there it raises Pkcs11Error (NotALibrary) with the form of URI that names
// the provider's DLL (pkcs11_provider_windows.cpp).
std::shared_ptr<Pkcs11Api> system_provider();

}  // namespace tarnsecure
