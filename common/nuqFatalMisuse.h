// The few programming errors that end the process (writing a voxel of a
// volume without voxels, grid operations of a transform without images,
// images of different dimensions, local-affine mapping before its distance
// maps, a local-affine entry out of range, a vector divided by zero, a matrix
// size mismatch). Everything else reports failure by its result.
#pragma once

#include <iostream>
#include <string>

// Writes the message as given (the caller ends its line), flushes the stream
// and ends the process with status 1, or by abort() when bAbort is set.
[[noreturn]] void nuqFatalMisuse(const std::string &strMessage, std::ostream &stream = std::cerr,
                                 bool bAbort = false);
