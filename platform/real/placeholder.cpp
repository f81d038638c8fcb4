// Placeholder until the terminal front end exists.
namespace platform { int real_placeholder = 0; }
