/* The example program: it calls the kept code of the kit units, and
   returns what they compute (4 + 6 + 20 = 30) as its exit code. */
int Compute(int value); /* example.s: Helper's result */
int Scale(int value);   /* units/scale.s: value times 3 */
int Lookup(int index);  /* kit.lib (units/lookup.s, units/table.s) */

/* Called back by the example unit's Compute. */
int Helper(void) {
    return 4;
}

int main(void) {
    return Compute(1) + Scale(2) + Lookup(1);
}
