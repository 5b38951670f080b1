// The radius text and the openings/closings count into the element list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcaprofile/parameters.h"
#include "tests/support/test_support.h"

namespace {

// One row gives the two texts handed to the parser, the element numbers it must list and the exact
// text it must print. An empty list together with a printed range means the range was reported but
// held no element.
struct ParseCase {
  const char *radius;
  const char *count;
  std::vector<int> list;
  const char *printed;
};

// Going down, 19;2;2 runs 19, 17 and so on to 3, because the next value, 1, lies past the end 2.
// For 40;50;1 the end is cut to 30, below the start, so the list is empty. For 50;40;2 the start
// is cut to 30 but the step stays negative, so 40 is never reached either.
const ParseCase kCases[] = {
    {"", "7", {1, 2, 3, 4, 5, 6, 7}, "Inicio 1, fin 7, step 1\n"},
    {"2;19;2", "3", {2, 4, 6, 8, 10, 12, 14, 16, 18}, "Inicio 2, fin 19, step 2\n"},
    {"19;2;2", "7", {19, 17, 15, 13, 11, 9, 7, 5, 3}, "Inicio 19, fin 2, step -2\n"},
    {"5;5;3", "7", {5}, ""},
    {"40;50;1", "7", {}, "Inicio 40, fin 30, step 1\n"},
    {"3;35;10", "7", {3, 13, 23}, "Inicio 3, fin 30, step 10\n"},
    {"a;b;c", "7", {1}, ""},
    {"4;9", "50", {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
     "Inicio 1, fin 30, step 1\n"},
    {";;2;;19;;2;;", "7", {2, 4, 6, 8, 10, 12, 14, 16, 18}, "Inicio 2, fin 19, step 2\n"},
    {"", "0", {1}, ""},
    {"", "-4", {1}, ""},
    {"7;7;0", "2", {7}, ""},
    // A step of 0 across a range: the default list from the count.
    {"2;9;0", "3", {1, 2, 3}, "Inicio 1, fin 3, step 1\n"},
    {"9;2;0", "1", {1}, ""},
    {"-5;-9;1", "7", {}, "Inicio -5, fin 1, step -1\n"},
    {"0;0;1", "7", {1}, ""},
    {"45;45;1", "7", {30}, ""},
    {"50;40;2", "7", {}, "Inicio 30, fin 40, step -2\n"},
    {"1;30;1;99", " +3x", {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
     "Inicio 1, fin 30, step 1\n"},
    {"30;1;-40", "7", {30}, "Inicio 30, fin 1, step -40\n"},
};

TEST(ParseaParametro, BuildsTheListAndPrintsTheRange) {
  for (const ParseCase &c : kCases) {
    char radius[257] = {0};
    char count[5] = {0};
    std::snprintf(radius, sizeof radius, "%s", c.radius);
    std::snprintf(count, sizeof count, "%s", c.count);
    // The values -1 and -99 occur in no expected list, so an entry counted but left unwritten
    // fails the comparison. A negative count is read as an empty list.
    int n = -1;
    int list[30];
    for (int &v : list) v = -99;
    quindor::test::StdoutCapture capture;
    parseaParametro(radius, count, &n, list);
    const std::string printed = capture.finish();
    EXPECT_EQ(std::vector<int>(list, list + (n < 0 ? 0 : n)), c.list) << c.radius;
    EXPECT_EQ(printed, c.printed) << c.radius;
  }
}

}  // namespace
