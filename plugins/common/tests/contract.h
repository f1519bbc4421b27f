// The behaviour every picture plug-in shares; a plug-in's test instantiates it with its case.
#ifndef VISTELLE_SPI_CONTRACT_H
#define VISTELLE_SPI_CONTRACT_H

#include <gtest/gtest.h>

#include "harness.h"

class PluginContract : public testing::TestWithParam<spitest::ContractCase> {};

#endif
