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
