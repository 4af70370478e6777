// The text of a ranking, shared by candidates --rank and fix: the table or
// JSON of every candidate, and the numbers, sizes and shares in it.
#pragma once

#include <cstdint>
#include <string>

#include "Rank.h"

std::string Number(double V, const char* Format = "%.4f");
std::string Dimensions(const TResolution& R);
std::string Percent(double Share);
// "length,blocks": a mask of TRankSignal; raises EUsage for an unknown name.
uint32_t ParseSignals(const std::string& List);

void PrintRanking(const std::string& FileName, const TRanking& R, bool Json);
