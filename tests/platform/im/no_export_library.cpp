// A shared library without CreateImCoreSDK, for the loader's tests.
extern "C" int QorImTestSomethingElse() { return 1; }
