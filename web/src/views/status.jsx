// Placeholder until the status chip and the update banner are written.
export function StatusChip() { return null; }
export function UpdateBanner() { return null; }
