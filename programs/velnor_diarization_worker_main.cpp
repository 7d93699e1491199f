#include "workers/services/service_program.h"

int main() {
    velnor::runDiarizationWorkerService();
}
