# Targets of the event log and the polynomial surface.
