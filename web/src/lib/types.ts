// Shapes of what the native side and the music module hand the page.

/** A track as the music module gives it; kept whole when sent back. */
export interface Track {
  id: string;
  title: string;
  artist: string;
  album?: string;
  albumArtist?: string;
  duration?: number;
  /** An api path ("/api/cover?id=…"), a lumi:// or https: address, or "". */
  cover?: string;
  track?: number;
  disc?: number;
  year?: number;
  artistId?: string;
  albumId?: string;
  format?: string;
  lyrics?: boolean;
  source?: string;
  /** The genre tag, "" when none. */
  genre?: string;
  /** Epoch seconds when the file was first indexed. */
  added?: number;
  /** How many times it was heard, and when last (epoch seconds, 0 = never). */
  plays?: number;
  played?: number;
  [key: string]: unknown;
}

export interface Artist {
  id: string;
  name: string;
  tracks: number;
  albums?: number;
  cover: string;
}

export interface Album {
  id: string;
  title: string;
  artist: string;
  artistId: string;
  year: number;
  tracks: number;
  duration: number;
  cover: string;
  genre?: string;
}

export interface Genre {
  /** "" for tracks without a genre. */
  name: string;
  tracks: number;
  albums: number;
  cover: string;
}

/** The player's "state" event. */
export interface PlayerState {
  index: number;
  id: string;
  playing: boolean;
  loading: boolean;
  position: number;
  duration: number;
  /** The modes, when the player reports them. */
  repeat?: RepeatMode;
  shuffle?: boolean;
  /** The player's own volume, 0..1. */
  volume?: number;
  muted?: boolean;
  /** The playback speed. */
  speed?: number;
}

/** The reply of "player.state": the state plus the whole queue. */
export interface PlayerSnapshot extends PlayerState {
  tracks: Track[];
}

/** "offline.list" and the "offline" event. */
export interface OfflineInfo {
  items: Track[];
  pending: string[];
}

export interface ErrorEvent {
  id: string;
  message: string;
}

export type RepeatMode = 'off' | 'all' | 'one';

const TRACK_ID = /^[a-z]{2}:[A-Za-z0-9_-]{1,64}$/;

/** The player drops tracks whose id fails this rule, so the page never sends them. */
export function isTrack(value: unknown): value is Track {
  return (
    typeof value === 'object' &&
    value !== null &&
    !Array.isArray(value) &&
    typeof (value as Track).id === 'string' &&
    TRACK_ID.test((value as Track).id)
  );
}
