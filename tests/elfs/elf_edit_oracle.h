// elf_edit_oracle: what an image with the new ".tlbss" section must look
// like, judged from readelf's view of the original and the edited file
// and from their bytes, never from the library's own answers.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Where ".tlbss" belongs in `original`: after the end of the loadable
// segment holding ".bss", of every allocated section that starts in that
// segment at or after ".bss" and of every address a symbol claims from
// ".bss" up to the next loadable segment (its bytes, or its address when
// it has no size), plus 4, rounded down to a multiple of 4.
uint64_t ExpectedNewSectionAddress(const std::string& original);

// Checks (as gtest expectations) that `edited` is `original` with ".tlbss"
// holding `data` (zero-padded to a multiple of 256) added soundly:
// readelf accepts it without a word; every old section keeps its address,
// flags and bytes (the section-name table only gains ".tlbss"); the
// segment holding ".bss" alone changes, growing over the new section at
// the file offset congruent to its address, with zeros in every other
// byte it newly covers; the new section meets no other section's
// addresses; and no LOAD segments, nor two sections' file bytes, overlap
// that did not overlap before.
void ExpectSoundEdit(const std::string& original, const std::string& edited,
                     const std::vector<unsigned char>& data);
