// Placeholder: the effects screen's state and its start-up re-application.
export async function startEffects(): Promise<void> {}
