/* What the kept code of the units computes; the sum is the exit code. */
int Alpha(void);
int OneCommon(void);
int TwoCommon(void);
int Gamma(void);
int Delta(void);
int Epsilon(void);

int main(void) {
    return Alpha() + OneCommon() + TwoCommon() + Gamma() + Delta() + Epsilon();
}
