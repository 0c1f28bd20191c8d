/* SPDX-License-Identifier: Apache-2.0 */
/* A DLL that another test DLL imports from: left out of a folder, it is the dependency that is
   missing. */
__declspec(dllexport) int tarnsecure_test_dependency(void) { return 1; }
