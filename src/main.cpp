#include <string>
#include <vector>

#include "korvane_agent/app/cli.h"

int main(int argc, char** argv) {
    return korvane_agent::agent::main(std::vector<std::string>(argv + 1, argv + argc));
}
