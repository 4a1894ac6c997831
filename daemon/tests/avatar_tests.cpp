#include <gtest/gtest.h>
int dummy_placeholder = 0;
