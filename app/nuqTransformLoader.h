// Creating transforms by file type: the extension of a transform file names
// its class, the factory creates an object of that class and the object reads
// the file with its own reader.
#pragma once

#include <memory>
#include <string>

class nuqTransformBase;
enum class nuqVectorConvention;

// Creates (or reuses) the object for the file's extension in pEntry and reads
// the file into it. Prints "error: unknown transform file:" or
// "error: reading transform file:" with the name on failure. On a reading
// failure the new object stays in pEntry.
//
// Vector displacement-field images (MetaImages, NIfTI files tagged as
// vector images, and 4-D NIfTI files when pConvention is given) become a
// displacement-field transform on the file's grid, read in *pConvention or
// else in ITK's convention.
//
// ITK transform files are told by content before anything else (a first
// line starting "#Insight Transform File", any extension; a .mat starting
// with a MATLAB-4 header; every .tfm): see transform/nuqItkTransformIO.h.
bool ReadTransformFile(std::unique_ptr<nuqTransformBase> &pEntry, const std::string &strFileName,
                       const nuqVectorConvention *pConvention = nullptr);

// Creates an object of the class whose extension (case-insensitive) is
// strTypeName. An object of the same type already in pEntry is kept;
// otherwise the old object is destroyed and replaced. An unknown type prints
// "error: unknown transform file type:" and leaves pEntry untouched.
bool NewTransformByType(std::unique_ptr<nuqTransformBase> &pEntry, const std::string &strTypeName);
