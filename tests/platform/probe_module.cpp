// A tiny component for the module-loading tests.
extern "C" int QzProbeAnswer()
{
    return 42;
}
