# Targets of the height calibration, the coefficient file and the Mirelund plug-in.
