#include "driver.h"

int main(int argc, char** argv) { return veska::veska_main(argc, argv); }
