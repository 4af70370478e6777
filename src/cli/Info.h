// What info prints about a file, shared with patch, which prints the same
// for the copy it made.
#pragma once

#include <string>

#include "Loading.h"

// Every subimage's size and format, and the layout of a texture.
struct TFileDescription {
  const imaging::TImageFileFormat* Format = nullptr;
  imaging::TImageHeaders Headers;
  TFileLayout Layout;
};

// The description of a loaded file: each image as its file's headers would
// give it, the picture's size and not the block storage's.
TFileDescription DescribeLoaded(const TLoadedFile& Loaded);

class TJson;

// The description as text or as one JSON line.
std::string InfoText(const std::string& FileName, const TFileDescription& Description, bool Json);

// The JSON object of the description, as a value of J.
void InfoJson(TJson& J, const std::string& FileName, const TFileDescription& Description);

// Prints InfoText on stdout.
void PrintInfo(const std::string& FileName, const TFileDescription& Description, bool Json);
