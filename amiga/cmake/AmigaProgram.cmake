# add_amiga_program(NAME OUTPUT <path> SOURCES <file>... [NO_STARTUP]
#                   [INCLUDES <dir>...] [DEFINES <NAME=VALUE>...])
#
# Cross-compiles C (.c), freestanding C++ (.cc, .cpp) and assembler (.S)
# sources for a plain 68000 with m68k-linux-gnu-gcc, links them as one
# section at address 0 with their relocations kept, and converts the ELF into
# the AmigaOS hunk executable <path> (absolute, or relative to the build
# directory). The program starts at AmigaMain(args, length) (startup.h),
# with SysBase and DOSBase set; NO_STARTUP leaves the startup out, for a
# device whose first bytes are its own. The runtime (runtime.h) is always in. Headers: amiga/include ("os/exec.h"),
# amiga/startup ("startup.h", "runtime.h"), and INCLUDES.
# The target NAME builds it; it is part of "all".

set(AMIGA_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# min-pagesize=0: address 4 (SysBase) is a real address here, not a null pointer.
set(AMIGA_COMMON_FLAGS -m68000 -Os -ffreestanding -nostdlib -fno-builtin -fno-pic
    -fomit-frame-pointer -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables
    --param=min-pagesize=0
    -Wall -Wextra)
set(AMIGA_C_FLAGS -std=c11)
set(AMIGA_CXX_FLAGS -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)

function(add_amiga_program NAME)
  cmake_parse_arguments(ARG "NO_STARTUP" "OUTPUT" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  if(NOT ARG_OUTPUT OR NOT ARG_SOURCES)
    message(FATAL_ERROR "add_amiga_program(${NAME}): OUTPUT and SOURCES are needed")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_OUTPUT BASE_DIRECTORY ${CMAKE_BINARY_DIR})

  set(flags ${AMIGA_COMMON_FLAGS})
  if(GLIMBREL_WERROR)
    list(APPEND flags -Werror)
  endif()
  foreach(dir ${AMIGA_ROOT}/include ${AMIGA_ROOT}/startup ${ARG_INCLUDES})
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND flags -I${dir})
  endforeach()
  foreach(def ${ARG_DEFINES})
    list(APPEND flags -D${def})
  endforeach()

  set(sources ${ARG_SOURCES} ${AMIGA_ROOT}/startup/runtime.c)
  if(NOT ARG_NO_STARTUP)
    list(PREPEND sources ${AMIGA_ROOT}/startup/start.S ${AMIGA_ROOT}/startup/startup.c)
  endif()
  set(objects)
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.m68k)
  foreach(src ${sources})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(GET src FILENAME base)
    cmake_path(GET src EXTENSION LAST_ONLY ext)
    set(obj ${objdir}/${base}.o)
    if(ext STREQUAL ".c")
      set(compiler ${GLIMBREL_M68K_GCC})
      set(lang_flags ${AMIGA_C_FLAGS})
    elseif(ext STREQUAL ".cc" OR ext STREQUAL ".cpp")
      set(compiler ${GLIMBREL_M68K_GXX})
      set(lang_flags ${AMIGA_CXX_FLAGS})
    elseif(ext STREQUAL ".S")
      set(compiler ${GLIMBREL_M68K_GCC})
      set(lang_flags)
    else()
      message(FATAL_ERROR "add_amiga_program(${NAME}): ${src}: not .c, .cc, .cpp or .S")
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${compiler} ${flags} ${lang_flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${base} for the 68000"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()

  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.elf)
  set(script ${AMIGA_ROOT}/startup/program.ld)
  cmake_path(NORMAL_PATH script)
  cmake_path(GET ARG_OUTPUT PARENT_PATH outdir)
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${GLIMBREL_M68K_GCC} -m68000 -nostdlib -static -Wl,-q -Wl,--gc-sections
            -Wl,-T,${script} -Wl,--no-undefined -Wl,--build-id=none ${objects} -lgcc -o ${elf}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND amiga_elf2hunk ${elf} ${ARG_OUTPUT}
    DEPENDS ${objects} ${script} amiga_elf2hunk
    BYPRODUCTS ${elf}
    COMMENT "Linking the Amiga program ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${NAME} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
