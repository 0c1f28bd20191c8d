/* SPDX-License-Identifier: Apache-2.0 */
/* A DLL that needs another one at load time, to show how a provider whose own DLLs are missing is
   reported. It exports C_GetFunctionList, so that only the missing DLL keeps it from loading. */
__declspec(dllimport) int tarnsecure_test_dependency(void);

__declspec(dllexport) int C_GetFunctionList(void** list) {
  *list = 0;
  return tarnsecure_test_dependency() ? 5 /* CKR_GENERAL_ERROR */ : 0;
}
