# A faster linker when one is installed: every test, fuzz and desktop program
# links the static MuPDF, and the default ld.bfd spends most of a link there.
# mold for g++, lld for clang (clang 19 finds its own ld.lld beside it). A
# linker already chosen on the command line (-fuse-ld=... in the linker flags)
# is left alone, as is TUQ_FAST_LINKER=OFF.
option(TUQ_FAST_LINKER "Link with mold (g++) or lld (clang) when present" ON)

include(CheckLinkerFlag)

function(tuq_choose_linker)
  if(NOT TUQ_FAST_LINKER)
    return()
  endif()
  if("${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}" MATCHES "-fuse-ld=")
    return()
  endif()
  set(candidates)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    find_program(TUQ_MOLD mold)
    if(TUQ_MOLD)
      list(APPEND candidates mold)
    endif()
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND candidates lld)
  endif()
  foreach(linker IN LISTS candidates)
    # The check links a small program with the build's own compile and link
    # flags (the sanitizer runtimes included), so a linker that cannot take
    # them is never chosen.
    check_linker_flag(CXX "-fuse-ld=${linker}" TUQ_LINKER_${linker}_WORKS)
    if(TUQ_LINKER_${linker}_WORKS)
      add_link_options("-fuse-ld=${linker}")
      message(STATUS "Linking with ${linker}")
      return()
    endif()
  endforeach()
endfunction()

tuq_choose_linker()

# Every function a program calls is bound when it starts, not on its first
# call: binding a function lazily saves every vector register on the stack,
# and those registers can still hold a secret copied or compared a moment
# before (a typed password, a short code), which then stays in the stack's
# unused room after the command has wiped its own copies. Binding at start
# also leaves the linker's tables read-only for the rest of the run.
add_link_options(-Wl,-z,relro -Wl,-z,now)

# Each function and object in a section of its own, and the link drops every
# section no program reaches. Compiling sixteen sources as one object means a
# program that calls one function of a group would otherwise carry the whole
# group, and with it everything the group calls: the static MuPDF and its
# 40 MB of built-in fonts ended up in every fuzz target and test program, and
# a build took 5 GB of disk.
option(TUQ_GC_SECTIONS "Drop unreached functions and data when linking" ON)
if(TUQ_GC_SECTIONS)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()

# Debug information stays in a .dwo file beside each object instead of being
# copied into every program that links the object: forty programs link the
# same libraries, and their copies were most of what a build wrote to disk.
# gdb reads the .dwo files from where the build left them.
option(TUQ_SPLIT_DWARF "Keep debug information beside the objects (g++)" ON)
if(TUQ_SPLIT_DWARF AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("$<$<CONFIG:Debug,RelWithDebInfo>:-gsplit-dwarf>")
endif()

# What debug information a program still holds (line tables, the index of
# names) is written compressed: a tenth of the size, and gdb and the sanitizers'
# symbolizer read it as it is.
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" TUQ_LINKER_COMPRESSES_DEBUG)
if(TUQ_LINKER_COMPRESSES_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
