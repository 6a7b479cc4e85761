/*
 * Process entry point: the application's start-up result becomes the exit code.
 */
#include "application/demarrage.h"

int main(int argc, char** argv) { return kelo::demarrer_application(argc, argv); }
