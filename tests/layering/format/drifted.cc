// Drifted on purpose: the format check must refuse it.
int  Drifted( int a ){return a+1;}
