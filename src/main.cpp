/*
 * Hands the command-line arguments to the agent's main and returns its exit status.
 */
#include <string>
#include <vector>

#include "core/platform.h"
#include "korvane_agent/app/cli.h"

int main(int argc, char** argv) {
    return korvane_agent::agent::main(core::program_arguments(argc, argv));
}
