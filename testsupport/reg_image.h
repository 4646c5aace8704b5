// Register images as the controller stores them (autoreg.dta): CRC-16,
// reserved word, size, then the register memory.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"

// An image that resumes run mode (SR5 = 2) with empty force and security
// tables and node id 1, holding the given (word index, value) pairs.
std::vector<u8> RunModeRegisterImage(const std::vector<std::pair<u32, u16>>& words);

// Sets words of the stored image at hostPath ((byte offset into the register
// memory, value) pairs) and writes it back whole with its CRC; false when it
// cannot be read or written or an offset lies outside it.
bool SetStoredRegisterWords(const std::string& hostPath, const std::vector<std::pair<u32, u16>>& words);
