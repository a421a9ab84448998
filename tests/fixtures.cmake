# Firmware fixtures built with the cross compilers: real ELF files with DWARF for the symbol
# tests, one for a RISC-V chip (as on the ESP32-C3) and one for an Xtensa machine. Each comes
# with its symbol listing (`nm`) so that tests can find the addresses they ask about.
find_program(KORL_RISCV_GCC riscv64-unknown-elf-gcc)
find_program(KORL_RISCV_GXX riscv64-unknown-elf-g++)
find_program(KORL_RISCV_NM riscv64-unknown-elf-nm)
find_program(KORL_RISCV_OBJCOPY riscv64-unknown-elf-objcopy)
find_program(KORL_XTENSA_GXX xtensa-lx106-elf-g++)
find_program(KORL_XTENSA_NM xtensa-lx106-elf-nm)
if(NOT KORL_RISCV_GCC OR NOT KORL_RISCV_GXX OR NOT KORL_RISCV_NM OR NOT KORL_RISCV_OBJCOPY
   OR NOT KORL_XTENSA_GXX OR NOT KORL_XTENSA_NM)
  message(WARNING "cross compilers missing (run scripts/setup.sh): firmware fixtures not built")
  return()
endif()

set(KORL_FIXTURE_OUT ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
set(KORL_FIXTURE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
# Source paths inside the fixtures read /firmware/..., wherever the checkout lives.
set(KORL_FIXTURE_FLAGS -g -O2 -nostdlib -ffreestanding -fno-exceptions -fno-rtti
    -fdebug-prefix-map=${KORL_FIXTURE_SRC}=/firmware)
set(KORL_RISCV_ARCH -march=rv32imc -mabi=ilp32)

add_custom_command(
  OUTPUT ${KORL_FIXTURE_OUT}/riscv.elf ${KORL_FIXTURE_OUT}/riscv.nm
         ${KORL_FIXTURE_OUT}/riscv-noaranges.elf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORL_FIXTURE_OUT}
  COMMAND ${KORL_RISCV_GXX} ${KORL_RISCV_ARCH} ${KORL_FIXTURE_FLAGS}
          -c ${KORL_FIXTURE_SRC}/crash.cpp -o ${KORL_FIXTURE_OUT}/riscv-crash.o
  # Kept local labels (-L) let the symbol table show an assembler-local name.
  COMMAND ${KORL_RISCV_GCC} ${KORL_RISCV_ARCH} -Wa,-L
          -c ${KORL_FIXTURE_SRC}/riscv-nodebug.S -o ${KORL_FIXTURE_OUT}/riscv-nodebug.o
  COMMAND ${KORL_RISCV_GCC} ${KORL_RISCV_ARCH} -nostdlib -Wl,--discard-none -o ${KORL_FIXTURE_OUT}/riscv.elf
          ${KORL_FIXTURE_OUT}/riscv-crash.o ${KORL_FIXTURE_OUT}/riscv-nodebug.o
  COMMAND sh -c "\"$0\" \"$1\" > \"$2\"" ${KORL_RISCV_NM} ${KORL_FIXTURE_OUT}/riscv.elf
          ${KORL_FIXTURE_OUT}/riscv.nm
  # rustc writes no address-range table; this copy makes lookups find their unit without one.
  COMMAND ${KORL_RISCV_OBJCOPY} --remove-section=.debug_aranges ${KORL_FIXTURE_OUT}/riscv.elf
          ${KORL_FIXTURE_OUT}/riscv-noaranges.elf
  DEPENDS ${KORL_FIXTURE_SRC}/crash.cpp ${KORL_FIXTURE_SRC}/riscv-nodebug.S
  VERBATIM)

add_custom_command(
  OUTPUT ${KORL_FIXTURE_OUT}/xtensa.elf ${KORL_FIXTURE_OUT}/xtensa.nm
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORL_FIXTURE_OUT}
  COMMAND ${KORL_XTENSA_GXX} ${KORL_FIXTURE_FLAGS}
          ${KORL_FIXTURE_SRC}/crash.cpp -o ${KORL_FIXTURE_OUT}/xtensa.elf
  COMMAND sh -c "\"$0\" \"$1\" > \"$2\"" ${KORL_XTENSA_NM} ${KORL_FIXTURE_OUT}/xtensa.elf
          ${KORL_FIXTURE_OUT}/xtensa.nm
  DEPENDS ${KORL_FIXTURE_SRC}/crash.cpp
  VERBATIM)

# Known section sizes at ESP32 flash-mapped and RAM addresses, for the firmware size measurement;
# the same image as a 64-bit ELF file shows that the class makes no difference.
add_custom_command(
  OUTPUT ${KORL_FIXTURE_OUT}/size.elf ${KORL_FIXTURE_OUT}/size64.elf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORL_FIXTURE_OUT}
  COMMAND ${KORL_RISCV_GCC} ${KORL_RISCV_ARCH} -nostdlib -T ${KORL_FIXTURE_SRC}/size.ld
          ${KORL_FIXTURE_SRC}/size.S -o ${KORL_FIXTURE_OUT}/size.elf
  COMMAND ${KORL_RISCV_GCC} -march=rv64imac -mabi=lp64 -nostdlib -T ${KORL_FIXTURE_SRC}/size.ld
          ${KORL_FIXTURE_SRC}/size.S -o ${KORL_FIXTURE_OUT}/size64.elf
  DEPENDS ${KORL_FIXTURE_SRC}/size.S ${KORL_FIXTURE_SRC}/size.ld
  VERBATIM)

add_custom_target(korl_fixtures ALL
  DEPENDS ${KORL_FIXTURE_OUT}/riscv.elf ${KORL_FIXTURE_OUT}/riscv.nm
          ${KORL_FIXTURE_OUT}/riscv-noaranges.elf
          ${KORL_FIXTURE_OUT}/xtensa.elf ${KORL_FIXTURE_OUT}/xtensa.nm
          ${KORL_FIXTURE_OUT}/size.elf ${KORL_FIXTURE_OUT}/size64.elf)
