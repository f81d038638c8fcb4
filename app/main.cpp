// Placeholder until the terminal front end exists.
int main() { return 0; }
