// elf_commands: qorutil's ELF image editing sub-commands (elf_commands.cpp).
#pragma once

// qorutil elf-add-section [--json] IMAGE DATA OUT
int QuElfAddSection(int argc, char** argv);
// qorutil elf-patch IMAGE ADDRESS DATA OUT
int QuElfPatch(int argc, char** argv);
