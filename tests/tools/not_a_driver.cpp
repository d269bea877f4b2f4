// A DLL that loads but is no FlexNet driver: flexhost must say so.
extern "C" __declspec(dllexport) int not_flexnet_driver(int x) { return x + 1; }
