/* A host test with a talloc context of its own, freed when the test ends. */
#pragma once

#include "velto_host.h"

#include <gtest/gtest.h>

class TallocTest : public ::testing::Test {
protected:
	void SetUp() override { ctx = talloc_new(nullptr); }
	void TearDown() override { talloc_free(ctx); }
	TALLOC_CTX *ctx = nullptr;
};
