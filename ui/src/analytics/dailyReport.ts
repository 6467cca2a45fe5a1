// The daily usage report's place in the page start. The root render starts it once per page load,
// after it has found the root element and before the first render, and does not wait for it.
// The report itself (one analytics event per UTC day) is not part of the page yet: until it is,
// this does nothing.
export async function startDailyReport(): Promise<void> {}
