#include "definitions/logger.h"

int main() {
    install_project_logger();
    log("Hello, server");
    return 0;
}
