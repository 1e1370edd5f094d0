// Loops that must stay loops. The image implements memset, memcpy, memmove
// and memcmp with its own byte routines (arch/x86_64/compiler_support.cpp);
// should the compiler turn one of those routines' loops into a call of the
// very function it implements, that call would never return. GCC's loop
// distribution and Clang's loop idiom recognition are the passes that do
// it, and each can be switched off per function, whatever the flags; the
// build accepts no other compiler (CMakeLists.txt).
#pragma once

#if defined(__clang__)
#define no_libcall_loops [[clang::no_builtin]]
#elif defined(__GNUC__)
#define no_libcall_loops [[gnu::optimize("no-tree-loop-distribute-patterns")]]
#else
#error "the byte routines need GCC or Clang to keep their loops"
#endif
